/* The floors of "many files in one process": the least a lister must do to
 * reach every file's export table, with nothing listed.
 *
 *   bench-floor read FILE...   open, pread the first 4 KiB, find the export
 *                              directory from the headers, pread all of it
 *                              (the data directory's size: the directory, its
 *                              tables and the names), close
 *   bench-floor map FILE...    open, map the whole file, touch the same bytes,
 *                              unmap, close
 *
 * Both add up one byte of every 64 (each cache line, so the mapping floor
 * faults in every page a lister would read; the same work for both, and
 * what keeps the reads from being optimised away) and print the sum, the
 * files read and the files with an export directory. A file whose headers
 * do not lead to an export directory inside the file is opened and closed
 * only; a file that cannot be opened is counted and passed over. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { HEAD = 4096 };

static uint32_t le16(const unsigned char* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
static uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

/* The export directory's file offset and size, from the first HEAD bytes
 * (len of them present); 0 when there is none the headers can show. */
static int export_range(const unsigned char* h, size_t len, uint64_t file_size, uint64_t* off, uint64_t* size) {
  if (len < 64 || h[0] != 'M' || h[1] != 'Z') return 0;
  uint32_t pe = le32(h + 60);
  if (pe > len || len - pe < 24 + 2 || memcmp(h + pe, "PE\0\0", 4) != 0) return 0;
  uint32_t sections = le16(h + pe + 6), opt_size = le16(h + pe + 20);
  size_t opt = pe + 24;
  if (len - opt < opt_size) return 0;
  uint32_t magic = le16(h + opt);
  size_t dirs = magic == 0x10b ? 96 : magic == 0x20b ? 112 : 0;
  if (!dirs || opt_size < dirs + 8) return 0;
  uint32_t count = le32(h + opt + dirs - 4);
  if (count < 1) return 0;
  uint32_t rva = le32(h + opt + dirs), dsize = le32(h + opt + dirs + 4);
  if (!rva || !dsize) return 0;
  size_t table = opt + opt_size;
  for (uint32_t i = 0; i < sections && table + 40 * (size_t)(i + 1) <= len; i++) {
    const unsigned char* s = h + table + 40 * (size_t)i;
    uint32_t va = le32(s + 12), vsize = le32(s + 8), raw_size = le32(s + 16), raw = le32(s + 20);
    uint32_t span = vsize > raw_size ? vsize : raw_size;
    if (rva >= va && rva - va < span) {
      uint64_t at = (uint64_t)raw + (rva - va);
      if (at >= file_size) return 0;
      *off = at;
      *size = dsize < file_size - at ? dsize : file_size - at;
      return 1;
    }
  }
  return 0;
}

static uint64_t add_up(const unsigned char* p, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; i += 64) sum += p[i];
  return sum;
}

int main(int argc, char** argv) {
  if (argc < 2 || (strcmp(argv[1], "read") != 0 && strcmp(argv[1], "map") != 0)) {
    fprintf(stderr, "usage: bench-floor read|map FILE...\n");
    return 2;
  }
  int mapping = strcmp(argv[1], "map") == 0;
  uint64_t sum = 0;
  long files = 0, tables = 0, unopened = 0;
  unsigned char head[HEAD];
  unsigned char* buffer = NULL;
  size_t capacity = 0;
  for (int a = 2; a < argc; a++) {
    int fd = open(argv[a], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      unopened++;
      continue;
    }
    files++;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
      close(fd);
      continue;
    }
    uint64_t file_size = (uint64_t)st.st_size, off = 0, size = 0;
    if (mapping) {
      unsigned char* view = mmap(NULL, (size_t)file_size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (view != MAP_FAILED) {
        size_t len = file_size < HEAD ? (size_t)file_size : HEAD;
        sum += add_up(view, len);
        if (export_range(view, len, file_size, &off, &size)) {
          sum += add_up(view + off, (size_t)size);
          tables++;
        }
        munmap(view, (size_t)file_size);
      }
    } else {
      ssize_t got = pread(fd, head, HEAD, 0);
      if (got > 0) {
        sum += add_up(head, (size_t)got);
        if (export_range(head, (size_t)got, file_size, &off, &size)) {
          if (size > capacity) {
            free(buffer);
            capacity = (size_t)size;
            buffer = malloc(capacity);
            if (!buffer) {
              fprintf(stderr, "bench-floor: out of memory\n");
              return 2;
            }
          }
          ssize_t n = pread(fd, buffer, (size_t)size, (off_t)off);
          if (n > 0) {
            sum += add_up(buffer, (size_t)n);
            tables++;
          }
        }
      }
    }
    close(fd);
  }
  free(buffer);
  printf("%s: %ld files, %ld export tables, %ld not opened, sum %llu\n", argv[1], files, tables, unopened,
         (unsigned long long)sum);
  return 0;
}
