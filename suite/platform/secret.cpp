/*
 * Encrypts small strings for storage with AES-256-GCM, under a random key kept in a file in the
 * user's configuration folder. protect_secret makes the key on first use and returns SECRET_MARKER
 * followed by base64 of nonce, ciphertext and tag, in that order. unprotect_secret takes the same
 * layout apart, but never makes a key, and returns text without the marker unchanged.
 */
#include "suite/platform/secret.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "suite/platform/folders.h"

namespace tess::platform {
namespace {

// These sizes fix the stored layout. A 5-byte secret makes a blob of 12 + 5 + 16 = 33 bytes, which
// is 44 base64 characters after the marker.
constexpr size_t KEY_LEN = 32, NONCE_LEN = 12, TAG_LEN = 16;
using Key = std::array<unsigned char, KEY_LEN>;
// Keeps two threads from making the key at once; between processes, O_EXCL does that.
std::mutex g_key_mutex;

// Refuses a symbolic link as the key file, and gives nullopt when fewer than 32 bytes can be read.
std::optional<Key> read_key(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Key key{};
  ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size())) return std::nullopt;
  return key;
}

// An existing file is never overwritten. If it holds too little for a key, the exclusive open
// fails with EEXIST, the second read fails too, and the caller gets nullopt.
std::optional<Key> load_or_create_key(bool create) {
  std::lock_guard lock(g_key_mutex);
  const auto file = secret_key_file();
  if (auto k = read_key(file)) return k;
  if (!create) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Another process made it first: use theirs.
    if (errno == EEXIST) return read_key(file);
    return std::nullopt;
  }
  // The key must be on disk before anything is encrypted with it, as losing it makes those secrets
  // unreadable. A half-written file is removed, or it would block later attempts.
  bool ok =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(file.c_str());
    return std::nullopt;
  }
  return key;
}

std::string b64encode(const std::vector<unsigned char>& in) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the resize cuts off.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> b64decode(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(3 * in.size() / 4 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives n = 3, and the two '=' bring it
  // down to the single real byte.
  if (!in.empty() && in.back() == '=') --len;
  if (in.size() > 1 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

}  // namespace

std::filesystem::path secret_key_file() { return config_root() / "secret.key"; }

void restrict_secret_key() {
  const auto file = secret_key_file();
  std::error_code ec;
  // Without the folder there is no key to restrict, and none is created.
  if (!std::filesystem::exists(file.parent_path(), ec)) return;
  restrict_to_owner(file.parent_path());
  restrict_to_owner(file);
}

bool is_protected(const std::string& stored) { return stored.rfind(SECRET_MARKER, 0) == 0; }

std::optional<std::string> protect_secret(const std::string& plain) {
  // Empty text is stored as it is, without a marker, and needs no key.
  if (plain.empty()) return std::string();
  auto key = load_or_create_key(true);
  if (!key) return std::nullopt;
  std::vector<unsigned char> blob(NONCE_LEN + plain.size() + TAG_LEN);
  // GCM must not see the same nonce twice under one key, so each call draws a new one and stores
  // it in front of the ciphertext.
  if (RAND_bytes(blob.data(), NONCE_LEN) != 1) return std::nullopt;
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // GCM ciphertext is as long as the plain text, so the tag's place is known beforehand. The tag
  // can be fetched only after the final step.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), blob.data() + NONCE_LEN, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), blob.data() + NONCE_LEN + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_LEN,
                          blob.data() + NONCE_LEN + plain.size()) != 1)
    return std::nullopt;
  return std::string(SECRET_MARKER) + b64encode(blob);
}

std::optional<std::string> unprotect_secret(const std::string& stored) {
  if (!is_protected(stored)) return stored;
  auto blob = b64decode(stored.substr(std::char_traits<char>::length(SECRET_MARKER)));
  // Shorter than 28 bytes cannot hold both nonce and tag, and the subtraction below would wrap
  // around.
  if (!blob || blob->size() < NONCE_LEN + TAG_LEN) return std::nullopt;
  // A new key could not open old data, so a missing one is a failure here.
  auto key = load_or_create_key(false);
  if (!key) return std::nullopt;
  const size_t clen = blob->size() - NONCE_LEN - TAG_LEN;
  std::string plain(clen, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        blob->data() + NONCE_LEN, static_cast<int>(clen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_LEN,
                          blob->data() + NONCE_LEN + clen) != 1)
    return std::nullopt;
  int fin = 0;
  // The final step compares the tag. Until it succeeds the decrypted bytes are unverified, so a
  // wrong key or altered data gives nullopt instead of text.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) !=
      1)
    return std::nullopt;
  return plain;
}

}  // namespace tess::platform
