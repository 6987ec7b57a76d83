// Reads one file to its end and digests it, again and again, both with our GetFileMd5 and
// with OpenSSL's MD5 fed by the same reads, and prints the median throughput of each.
//
//   velquin-bench-md5-file FILE ROUNDS
//
// The two take turns, so that a slower or faster phase of the machine falls on both. The
// last line is "result ours MB/S openssl MB/S" (MB = 10^6 bytes), by the clock on the wall;
// the line before it gives the same by the CPU time of the thread (user and system), which
// other programs on a busy machine disturb less.
#include <fcntl.h>
#include <sys/resource.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/Md5.h"

namespace {

// The read size GetFileMd5 uses (kReadBufferSize in src/update/Md5.cpp): both sides must
// make the same system calls for the comparison to be about the digest alone.
constexpr size_t kReadSize = 256 * 1024;

// The reference: GetFileMd5's open, read loop and hex output, with OpenSSL's digest.
std::string OpenSslFileMd5(const std::string& path, const EVP_MD* md5) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return {};
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadSize);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md5, nullptr);
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), kReadSize);
    if (got > 0) {
      EVP_DigestUpdate(ctx, buffer.get(), static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0f];
  }
  return hex;
}

// CPU time of the calling thread so far, user and system, in seconds.
double ThreadCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velquin-bench-md5-file FILE ROUNDS\n");
    return 2;
  }
  const std::string path = argv[1];
  const int rounds = std::max(1, std::atoi(argv[2]));
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    std::perror(path.c_str());
    return 2;
  }
  const double megabytes = static_cast<double>(info.st_size) / 1e6;
  // Fetched once, as a program that digests many files would.
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md5 == nullptr) {
    std::fprintf(stderr, "OpenSSL offers no MD5\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::vector<double> ours, reference, oursCpu, referenceCpu;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    double cpu = ThreadCpuSeconds();
    const std::string a = velquin::GetFileMd5(path);
    const double ourTime = seconds(Clock::now() - start);
    const double ourCpuTime = ThreadCpuSeconds() - cpu;
    start = Clock::now();
    cpu = ThreadCpuSeconds();
    const std::string b = OpenSslFileMd5(path, md5);
    const double referenceTime = seconds(Clock::now() - start);
    const double referenceCpuTime = ThreadCpuSeconds() - cpu;
    if (a.empty() || a != b) {
      std::fprintf(stderr, "digests differ: ours '%s', OpenSSL '%s'\n", a.c_str(), b.c_str());
      EVP_MD_free(md5);
      return 1;
    }
    ours.push_back(megabytes / ourTime);
    reference.push_back(megabytes / referenceTime);
    oursCpu.push_back(megabytes / std::max(ourCpuTime, 1e-6));
    referenceCpu.push_back(megabytes / std::max(referenceCpuTime, 1e-6));
    std::printf("round %d: ours %.1f MB/s, OpenSSL %.1f MB/s\n", round + 1, ours.back(),
                reference.back());
  }
  EVP_MD_free(md5);
  std::printf("by CPU time: ours %.1f MB/s, OpenSSL %.1f MB/s\n", Median(oursCpu),
              Median(referenceCpu));
  std::printf("result ours %.1f openssl %.1f\n", Median(ours), Median(reference));
  return 0;
}
