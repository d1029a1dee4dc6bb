#include "repair/summary_csv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

namespace tess::repair {

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string summary_csv(const std::vector<CsvRecord>& records) {
  std::string out = std::string(CSV_HEADER) + "\n";
  for (const CsvRecord& r : records) {
    char ms[64];
    std::snprintf(ms, sizeof ms, "%.0f", std::nearbyint(r.total_ms));  // ties to even
    out += csv_field(r.file_name) + ",";
    out += csv_field(r.row ? r.row->original_res : "") + ",";
    out += csv_field(r.row ? r.row->thumb_res : "") + ",";
    out += csv_field(r.status) + ",";
    out += csv_field(r.row ? r.row->details : "") + ",";
    out += std::string(ms) + "\n";
  }
  return out;
}

bool write_text_file(const fs::path& file, const std::string& text, std::string* error) {
  auto fail = [&](int err) {
    if (error)
      *error =
          "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + file.string() + "'";
    return false;
  };
  const fs::path tmp = file.string() + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(err);
    }
    done += static_cast<std::size_t>(n);
  }
  int rc = ::fsync(fd);
  int err = rc != 0 ? errno : 0;
  if (::close(fd) != 0 && rc == 0) rc = -1, err = errno;
  if (rc != 0) {
    ::unlink(tmp.c_str());
    return fail(err);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(err);
  }
  return true;
}

}  // namespace tess::repair
