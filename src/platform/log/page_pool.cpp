// The page pool behind the asynchronous queue's entries.

#include "platform/log/page_pool.hpp"

#include <algorithm>
#include <mutex>
#include <new>

namespace velto::log::detail {

namespace {

constexpr std::size_t kPageBytes = 64u << 10;

// Pages of the standard size go back to a small pool when written: a page is mostly freed by
// the writer thread, and giving 64 KiB back to another thread's heap each time costs its locks.
// A burst's extra pages go back to the heap.
constexpr std::size_t kPooledPages = 64;

struct PagePool {
  std::mutex mutex;
  Page* first = nullptr;
  std::size_t count = 0;
};

PagePool& page_pool() {
  static PagePool* pool = new PagePool;  // outlives every thread's page
  return *pool;
}

Page* new_page(std::size_t capacity) {
  if (capacity == kPageBytes) {
    PagePool& pool = page_pool();
    std::lock_guard lock(pool.mutex);
    if (Page* page = pool.first) {
      pool.first = page->next_free;
      --pool.count;
      page->refs.store(1, std::memory_order_relaxed);
      page->used = 0;
      page->next_free = nullptr;
      return page;
    }
  }
  Page* page = new (::operator new(sizeof(Page) + capacity)) Page;
  page->capacity = capacity;
  return page;
}

void recycle(Page* page) {
  if (page->capacity == kPageBytes) {
    PagePool& pool = page_pool();
    std::lock_guard lock(pool.mutex);
    if (pool.count < kPooledPages) {
      page->next_free = pool.first;
      pool.first = page;
      ++pool.count;
      return;
    }
  }
  page->~Page();
  ::operator delete(page);
}

// The page the current thread fills; given up when the thread ends.
struct PageHolder {
  Page* page = nullptr;
  ~PageHolder() {
    if (page) page->release();
  }
};
thread_local PageHolder tl_page;

}  // namespace

void Page::release() {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) recycle(this);
}

Carved carve(std::size_t size) {
  Page*& page = tl_page.page;
  if (!page || page->capacity - page->used < size) {
    if (page) page->release();
    page = new_page(std::max(kPageBytes, size));
  }
  char* at = page->bytes() + page->used;
  page->used += size;
  page->refs.fetch_add(1, std::memory_order_relaxed);
  return {page, at};
}

}  // namespace velto::log::detail
