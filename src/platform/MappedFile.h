// A file's bytes mapped into memory: read-only (a file read in place, with no copy of it in the
// process's own memory) or shared and writable (a file written in place, at the size it was
// given). And the guard that turns the fault of reading or writing a mapped file that another
// program shrank meanwhile (SIGBUS) into an error of the call instead of the process's end.
// Any thread: one owner per mapping; the guard is per thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Expected.h"

namespace velquin {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The first `size` bytes of the open file, read-only. Invalid (errno set) when the mapping
  // fails; a size of 0 gives a valid, empty mapping.
  static MappedFile ReadOnly(int fd, size_t size);
  // The open file (opened for writing) made exactly `size` bytes with its blocks reserved, so
  // that writing into the mapping can never fault for a full disk, and mapped shared: what is
  // written lands in the file, not in the process's anonymous memory. Invalid (errno set) when
  // the room cannot be had or the mapping fails.
  static MappedFile Writable(int fd, size_t size);
  // The whole regular file at path, read-only; the descriptor is closed again, the mapping
  // stays. A problem when it cannot be opened, is not a regular file or cannot be mapped.
  static Expected<MappedFile> ReadWhole(const std::string& path);

  bool Valid() const { return m_valid; }
  char* Data() const { return m_data; }
  size_t Size() const { return m_size; }
  // Whether the address lies in the mapped bytes (to tell which mapping a bus error hit).
  bool Holds(const void* address) const;
  // Copies bytes [offset, offset + size) of the mapping to `to` under the bus-error guard: a
  // file that shrank under the mapping gives a problem, not the process's end.
  Expected<void> CopyOut(size_t offset, char* to, size_t size) const;
  // Unmaps now; the destructor does it otherwise.
  void Reset();

 private:
  char* m_data = nullptr;
  size_t m_size = 0;
  bool m_valid = false;
};

// The bus-error guard. Reading or writing a mapped file that another program shrank after it
// was mapped faults (SIGBUS) at the first page past the file's new end. GuardBusErrors runs a
// call with the guard armed on this thread: a bus error inside the call jumps back out of it,
// and GuardBusErrors says so, with the address that faulted, so the caller can tell which of
// its mappings shrank (MappedFile::Holds). A bus error on a thread whose guard is not armed
// does what it did before the guard existed.
//
// What the guard relies on, and so what every guarded call must keep to:
// - Where to jump is kept in static thread-local storage (a plain pointer, constant
//   initialised, in the initial-exec model of this statically linked library): the signal
//   handler reads it without calling anything, since a handler may not allocate or lock.
// - The jump abandons the guarded call at the faulting read: no object with a destructor may
//   live between the jump point (inside GuardBusErrors) and the reads of the mapping, no lock
//   be held there and no memory allocated that only the call itself would free, as nothing
//   of that would be undone. A guarded call is a few library calls on plain buffers (libzstd
//   decoding or compressing, a memcpy), with its state kept outside it: what libzstd
//   allocates belongs to its context, made before the call and freed after it.
// - What the call left half done is abandoned too: a decoder that faulted is never fed again.
// - Guards nest: each restores the guard it replaced, whether its call ended or faulted, so a
//   fault caught inside leaves the caller's guard armed.
struct BusFault {
  bool faulted = false;
  const void* address = nullptr;  // where, when faulted (as the kernel reported it)
  explicit operator bool() const { return faulted; }
};
BusFault GuardBusErrors(void (*call)(void*), void* context);

template <typename Call>
BusFault GuardBusErrors(Call& call) {
  return GuardBusErrors([](void* context) { (*static_cast<Call*>(context))(); },
                        static_cast<void*>(&call));
}

}  // namespace velquin
