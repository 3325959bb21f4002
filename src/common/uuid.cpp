#include "common/uuid.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "common/fd.h"
#include "common/text.h"

namespace qorin {
namespace {

constexpr size_t UUID_BYTES = 16;
// IDs drawn per refill: one getrandom call of 512 bytes serves 32 IDs.
constexpr size_t IDS_PER_REFILL = 32;

// Plain data, so a thread's buffer needs no constructor or destructor.
struct RandomPool {
  unsigned char bytes[UUID_BYTES * IDS_PER_REFILL];
  size_t used;  // bytes already handed out; all of them when empty
};
thread_local RandomPool t_pool = {{}, sizeof(RandomPool::bytes)};

// Fills `out` from /dev/urandom, for a kernel without getrandom.
bool read_urandom(unsigned char* out, size_t size) {
  Fd fd(retry_eintr([] { return ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return false;
  for (size_t done = 0; done < size;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), out + done, size - done); });
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void refill(RandomPool& p) {
  size_t done = 0;
  while (done < sizeof p.bytes) {
    const ssize_t n = ::getrandom(p.bytes + done, sizeof p.bytes - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      const int err = errno;
      if (!read_urandom(p.bytes + done, sizeof p.bytes - done)) {
        throw std::runtime_error("Cannot draw random bytes: " + failure_text(err));
      }
      break;
    }
  }
  p.used = 0;
}

// A child made by fork would otherwise hand out its parent's next IDs again.
void forget_in_child() { t_pool.used = sizeof(RandomPool::bytes); }

}  // namespace

std::string new_uuid4() {
  [[maybe_unused]] static const int registered =
      ::pthread_atfork(nullptr, nullptr, forget_in_child);
  RandomPool& p = t_pool;
  if (p.used + UUID_BYTES > sizeof p.bytes) refill(p);
  unsigned char id[UUID_BYTES];
  for (size_t i = 0; i < UUID_BYTES; ++i) id[i] = p.bytes[p.used + i];
  p.used += UUID_BYTES;
  id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);  // variant 10xx (RFC 4122)

  static constexpr char HEX[] = "0123456789abcdef";
  std::string text(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < UUID_BYTES; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // keeps the "-"
    text[at++] = HEX[id[i] >> 4];
    text[at++] = HEX[id[i] & 0x0f];
  }
  return text;
}

}  // namespace qorin
