#pragma once
// DailyFileWriter: the rotating log file writer behind the node's log.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/log/logger.hpp"

namespace velto::utils {

class DailyFileWriter final : public log::Sink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Performs the first rotation; a failure ends the process through `logger`. `clock` gives
  // the current time (the system clock when empty); tests hand in their own.
  // With `maxFiles` above 0, each rotation deletes the oldest files of this writer's name
  // pattern (PREFIX-date.log) in the folder beyond that many, the current one included.
  DailyFileWriter(std::string dir, std::string freq, log::Logger* logger, std::string prefix,
                  Clock clock = {}, std::size_t maxFiles = 0);
  ~DailyFileWriter() override;

  // Rotation check, then the bytes in one write(2).
  log::WriteResult write(std::string_view bytes) override;

  std::string Dir;
  std::string Freq;
  std::string Prefix;
  int File = -1;
  std::string Current;
  log::Logger* Logger;

  std::string getLogFileName() const;

 private:
  void rotate();
  void removeOldFiles();
  std::size_t maxFiles_;
  std::chrono::system_clock::time_point now() const;
  Clock clock_;
  // Where a file that cannot be opened is written instead (see rotate()).
  std::string tempDir_;
};

// Makes the writer on the heap; it lives until the process ends.
DailyFileWriter* NewDailyFileWriter(const std::string& dir, const std::string& freq,
                                    log::Logger* logger, const std::string& prefix,
                                    std::size_t maxFiles = 0);

}  // namespace velto::utils
