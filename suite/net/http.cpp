/*
 * Performs blocking HTTP requests through libcurl and reports the outcome in a Response rather
 * than by exceptions of its own. fetch does the work: it checks the address, opens the output file
 * if one is wanted, sets the options and runs the transfer, during which libcurl calls on_header,
 * on_body and on_progress. Those callbacks fill the Response or stop the transfer, and fetch then
 * turns the result code into flags and an error text. get and post_json only prepare a Request; a
 * ConnectionShare lets several requests reuse connections, DNS answers and TLS sessions.
 */
#include "suite/net/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

namespace tess::net {
namespace {

// call_once makes threads that arrive together wait until the one initialisation is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks need during one transfer. The pointers are borrowed from the running fetch,
// so a Sink must not outlive it. last_bytes starts at -1 so that the first progress call, even
// with 0 bytes, counts as movement and starts the stall clock.
struct Sink {
  std::string* body = nullptr;
  std::FILE* file = nullptr;
  const Request* req = nullptr;
  Response* res = nullptr;
  CURL* curl = nullptr;
  // Stall watch: the byte count last seen and when it last moved.
  curl_off_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  bool stalled = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // A short write, for instance on a full disk, returns less than `len`, which makes libcurl abort
  // the transfer with a write error.
  if (s->file) return std::fwrite(data, 1, len, s->file);
  s->body->append(data, len);
  return len;
}

// Gets one header line per call and returns its full size, since any other value would abort the
// transfer. "Content-Type: text/html" is stored as "content-type" and "text/html"; lines without a
// colon, such as the blank one that ends the head, are skipped. Repeated names are kept in order
// of arrival.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* res = static_cast<Response*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    res->headers.clear();  // a new answer (after a redirect or 100-continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string value = line.substr(colon + 1);
  auto notspace = [](unsigned char c) { return !std::isspace(c); };
  value.erase(value.begin(), std::find_if(value.begin(), value.end(), notspace));
  value.erase(std::find_if(value.rbegin(), value.rend(), notspace).base(), value.end());
  res->headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

// A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK; `stalled` and `cancelled`
// tell fetch which reason it was. Stall and cancel are tested before the status check, so they
// also work while an error answer is coming in. Only downloaded bytes count as movement: waiting
// for the first byte of the answer runs the stall clock too.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  if (s->req->stall_timeout.count() > 0) {
    auto now = std::chrono::steady_clock::now();
    if (dlnow != s->last_bytes) {
      s->last_bytes = dlnow;
      s->last_move = now;
    } else if (now - s->last_move > s->req->stall_timeout) {
      s->stalled = true;
      return 1;
    }
  }
  if (s->req->cancel && s->req->cancel->load()) {
    s->res->cancelled = true;
    return 1;
  }
  if (!s->req->read_error_body) {
    long status = 0;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return 0;  // an error answer: its body is not the download
  }
  if (s->req->progress &&
      !s->req->progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal))) {
    s->res->cancelled = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Names are stored in lower case, so the argument must be as well. The first match wins, and a
// missing header looks the same as an empty one.
std::string Response::header(const std::string& lower_name) const {
  for (auto& [k, v] : headers)
    if (k == lower_name) return v;
  return {};
}

bool is_http_url(const std::string& url) {
  auto lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return (lower.rfind("http://", 0) == 0 && url.size() > 7) ||
         (lower.rfind("https://", 0) == 0 && url.size() > 8);
}

// Works byte by byte, so a UTF-8 "é" becomes %C3%A9 and a space %20. "/" and ":" are escaped too:
// pass it single components, not whole addresses.
std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One mutex for each kind of shared data, indexed by curl_lock_data, so that work on the DNS cache
// need not wait for work on connections.
struct ConnectionShare::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

// The access mode is ignored: readers take the lock exclusively as well.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ConnectionShare::Impl*>(user)->locks[data].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<ConnectionShare::Impl*>(user)->locks[data].unlock();
}

}  // namespace

ConnectionShare::ConnectionShare() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->share = curl_share_init();
  if (!impl_->share) return;  // requests then simply do not share
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  // The callbacks receive the heap-allocated Impl, not the ConnectionShare, and find their mutexes
  // through it.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Cleanup runs while impl_ is still alive, because it may call the lock callbacks. No request may
// still be using the share at this point.
ConnectionShare::~ConnectionShare() {
  if (impl_->share) curl_share_cleanup(impl_->share);
}

void* ConnectionShare::handle() const { return impl_->share; }

namespace {

// Opens the body's file for writing, keeping a prepared empty file (a private
// temporary one) as it is: truncating a file, even an empty one, makes ext4
// write the whole new body out to disk when it is closed.
std::FILE* open_output(const std::filesystem::path& path) {
  // O_TRUNC is left out on purpose; old content is removed below, and only if there is some. The
  // mode applies just to a newly created file and is reduced by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_size > 0 && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return nullptr;
  }
  // Unlike fopen, fdopen with "w" does not truncate.
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) ::close(fd);
  return f;
}

}  // namespace

Response fetch(const Request& req) {
  global_init();
  Response res;
  // Comes before the output file is opened, so a refused address leaves an existing file
  // untouched.
  if (!is_http_url(req.url)) {
    res.error = "unsupported address: only http and https are allowed";
    return res;
  }
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    res.error = "HTTP client could not start";
    return res;
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
  if (!req.output_file.empty()) {
    file.reset(open_output(req.output_file));
    if (!file) {
      res.error = "cannot write " + req.output_file.string();
      return res;
    }
  }
  Sink sink{&res.body, file.get(), &req, &res, c};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // is_http_url has seen only the first address; these two options hold redirect targets to the
  // same schemes.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // A status of 400 or more then ends the transfer with CURLE_HTTP_RETURNED_ERROR, which is sorted
  // out after the transfer.
  if (!req.read_error_body) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  if (req.share && req.share->handle()) curl_easy_setopt(c, CURLOPT_SHARE, req.share->handle());
  // Zero leaves libcurl's own default in place, here and for the connect timeout.
  if (req.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (!req.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res);
  // libcurl does not call the progress function unless NOPROGRESS is turned off, so cancelling and
  // the stall watch depend on this block.
  if (req.progress || req.cancel || req.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  }

  std::string method = req.method;
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char ch) { return std::toupper(ch); });
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and does not copy the body, so req.body must stay unchanged until
    // the transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (method == "HEAD") {
    // NOBODY rather than a custom method name: with the name alone libcurl would still wait for a
    // body that a HEAD answer never has.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  curl_slist* hdrs = nullptr;
  for (auto& [k, v] : req.headers) {
    // A line break would end the header early and turn the rest into another header line; a colon
    // in the name would move the split between name and value.
    if (k.find_first_of("\r\n:") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      res.error = "invalid header";
      return res;
    }
    hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  }
  // libcurl does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hdr_guard(hdrs, curl_slist_free_all);
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(c);
  // Stays 0 when no HTTP answer arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  if (rc == CURLE_OK) {
    res.transport_ok = true;
  } else if (rc == CURLE_HTTP_RETURNED_ERROR && !req.read_error_body && res.status >= 400) {
    res.transport_ok = true;  // the answer's head arrived; its body was not wanted
    res.error = "HTTP " + std::to_string(res.status);
  } else {
    res.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    if (rc == CURLE_ABORTED_BY_CALLBACK) res.cancelled = true;
    res.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // A stall also ends as CURLE_ABORTED_BY_CALLBACK, so `cancelled` was set just above; it is
    // taken back here and the stall reported as a timeout.
    if (sink.stalled) {
      res.cancelled = false;
      res.timed_out = true;
      res.error = "no data received for " + std::to_string(req.stall_timeout.count()) + " ms";
    }
  }
  // The last bytes may still sit in the stdio buffer, and a full disk can show up only now. An
  // earlier error is kept, as it came first.
  if (file && std::fflush(file.get()) != 0 && res.error.empty()) {
    res.transport_ok = false;
    res.error = "cannot write " + req.output_file.string();
  }
  return res;
}

Response get(const std::string& url, std::chrono::milliseconds timeout, Headers headers) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  r.headers = std::move(headers);
  return fetch(r);
}

Response post_json(const std::string& url, const std::string& json_body,
                   std::chrono::milliseconds timeout, Headers headers) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.timeout = timeout;
  r.body = json_body;
  r.headers = std::move(headers);
  // Without this header libcurl would label the POST body as form data.
  r.headers.emplace_back("Content-Type", "application/json");
  return fetch(r);
}

}  // namespace tess::net
