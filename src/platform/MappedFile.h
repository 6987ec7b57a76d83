// A file's bytes mapped into memory: read-only (a file read in place, with no copy of it in the
// process's own memory) or shared and writable (a file written in place, at the size it was
// given). And the guard that turns the fault of reading a mapped file that another program
// shrank meanwhile (SIGBUS) into an error of the reading call instead of the process's end.
// Any thread: one owner per mapping; the guard is per thread.
#pragma once

#include <csetjmp>
#include <cstddef>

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

  bool Valid() const { return m_valid; }
  char* Data() const { return m_data; }
  size_t Size() const { return m_size; }
  // Unmaps now; the destructor does it otherwise.
  void Reset();

 private:
  char* m_data = nullptr;
  size_t m_size = 0;
  bool m_valid = false;
};

// Reading a mapped file that shrank after it was mapped faults (SIGBUS). A thread that reads
// one arms the guard around the reads, after a sigsetjmp(target, 1) of its own: a bus error on
// that thread then jumps back there (and the code it jumped out of must be abandoned: its
// state is whatever the fault left). A bus error on a thread without an armed guard does what
// it did before the guard existed. Returns the guard it replaces; nullptr disarms.
sigjmp_buf* ArmBusErrorGuard(sigjmp_buf* target);

}  // namespace velquin
