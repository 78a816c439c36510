#pragma once
// Pages that the asynchronous queue's entries are cut from.
//
// A malloc per entry, freed by the writer thread, makes the allocator's locks bounce between
// the writer and every caller; instead each thread fills a page of its own in turn. A page
// lives until its thread has moved on from it and the writer has written every entry cut from
// it.

#include <atomic>
#include <cstddef>

namespace velto::log::detail {

struct Page {
  std::atomic<std::size_t> refs{1};  // the filling thread's, plus one per unwritten entry
  std::size_t used = 0;
  std::size_t capacity = 0;
  Page* next_free = nullptr;
  char* bytes() { return reinterpret_cast<char*>(this + 1); }

  // Drops one reference; the last one gives the page back.
  void release();
};

// `size` bytes (a multiple of the caller's alignment) from the calling thread's page, which
// takes one reference for them; the pair is the page and where the bytes start.
struct Carved {
  Page* page;
  char* at;
};
Carved carve(std::size_t size);

}  // namespace velto::log::detail
