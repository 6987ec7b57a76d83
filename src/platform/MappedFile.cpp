#include "platform/MappedFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace velquin {
namespace {

// One armed guard: where to jump, and where the fault was (written by the handler, read after
// the jump, so volatile).
struct BusGuard {
  sigjmp_buf jump;
  const void* volatile address;
};

// Static thread-local storage (see the header): constant initialised, so reading it is a plain
// load from the thread's block, with no call that could allocate inside the signal handler.
constinit thread_local BusGuard* t_guard __attribute__((tls_model("initial-exec"))) = nullptr;
struct sigaction g_previous {};

void OnBusError(int signal, siginfo_t* info, void* context) {
  if (BusGuard* const guard = t_guard) {
    // The guarded call restores the outer guard itself once it is back at its jump point.
    guard->address = info != nullptr ? info->si_addr : nullptr;
    siglongjmp(guard->jump, 1);
  }
  // Not a read this guard covers: whatever handled the signal before handles it, or, with the
  // default action, the faulting access repeats and ends the process as it always did.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
      g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signal);
    return;
  }
  sigaction(SIGBUS, &g_previous, nullptr);
}

void InstallBusErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    // Without the handler a shrunk file still ends the process, as before: nothing to do.
    sigaction(SIGBUS, &action, &g_previous);
  });
}

}  // namespace

MappedFile::~MappedFile() { Reset(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_valid(std::exchange(other.m_valid, false)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Reset();
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
    m_valid = std::exchange(other.m_valid, false);
  }
  return *this;
}

void MappedFile::Reset() {
  if (m_data != nullptr) munmap(m_data, m_size);
  m_data = nullptr;
  m_size = 0;
  m_valid = false;
}

MappedFile MappedFile::ReadOnly(int fd, size_t size) {
  MappedFile file;
  if (size > 0) {
    void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return file;
    file.m_data = static_cast<char*>(data);
    file.m_size = size;
  }
  file.m_valid = true;
  return file;
}

MappedFile MappedFile::Writable(int fd, size_t size) {
  MappedFile file;
  if (size > 0) {
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) return file;
    // Reserved, not just a hole: a sparse file on a full disk would fault on a write into it.
    if (const int error = posix_fallocate(fd, 0, static_cast<off_t>(size)); error != 0) {
      errno = error;
      return file;
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return file;
    file.m_data = static_cast<char*>(data);
    file.m_size = size;
  }
  file.m_valid = true;
  return file;
}

Expected<MappedFile> MappedFile::ReadWhole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail("cannot read " + path + ": " + std::strerror(errno), errno);
  struct stat st {};
  Expected<MappedFile> result = Fail("cannot read " + path + ": not a regular file");
  if (fstat(fd, &st) != 0) {
    result = Fail("cannot read " + path + ": " + std::strerror(errno), errno);
  } else if (S_ISREG(st.st_mode)) {
    MappedFile file = ReadOnly(fd, static_cast<size_t>(st.st_size));
    if (file.Valid()) {
      result = std::move(file);
    } else {
      result = Fail("cannot map " + path + ": " + std::strerror(errno), errno);
    }
  }
  close(fd);
  return result;
}

bool MappedFile::Holds(const void* address) const {
  const auto* byte = static_cast<const char*>(address);
  return m_data != nullptr && byte >= m_data && byte < m_data + m_size;
}

Expected<void> MappedFile::CopyOut(size_t offset, char* to, size_t size) const {
  if (offset > m_size || size > m_size - offset) {
    return Fail("bytes beyond the end of the mapping were asked for");
  }
  if (size == 0) return {};
  const char* const from = m_data + offset;
  auto copy = [from, to, size] { std::memcpy(to, from, size); };
  if (GuardBusErrors(copy)) return Fail("the file changed size while it was read");
  return {};
}

BusFault GuardBusErrors(void (*call)(void*), void* context) {
  InstallBusErrorHandler();
  BusGuard guard;
  guard.address = nullptr;
  // Read before the jump point and never changed after it: valid again after a jump.
  BusGuard* const outer = t_guard;
  if (sigsetjmp(guard.jump, 1) != 0) {
    t_guard = outer;
    return BusFault{true, guard.address};
  }
  t_guard = &guard;
  call(context);
  t_guard = outer;
  return {};
}

}  // namespace velquin
