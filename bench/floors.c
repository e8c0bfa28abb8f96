/* Machine floors for the benchmarks: the least work that any implementation of a step must do,
 * timed in C so that no interpreter overhead is counted. Built by floors.py with the system's C
 * compiler (-O3, the target's baseline instruction set) and loaded with ctypes. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* One pass over the code units for the redaction anchors "/", "\\", "@" and "-", counting the
 * sixteen-byte blocks that hold one (with SSE2; elsewhere the anchors, one unit per step). */
#define ANCHOR(c) (((c) == '/') | ((c) == '\\') | ((c) == '@') | ((c) == '-'))
#define ANCHOR_SCAN(T, SET1, CMPEQ)                                              \
  static size_t anchors_##T(const T* units, size_t n) {                                    \
    size_t count = 0, i = 0;                                                               \
    VECTOR_LOOP(T, SET1, CMPEQ)                                                  \
    for (; i < n; ++i) count += ANCHOR(units[i]);                                          \
    return count;                                                                          \
  }

#if defined(__SSE2__)
#include <emmintrin.h>
#define VECTOR_LOOP(T, SET1, CMPEQ)                                              \
  const __m128i slash = SET1('/'), back = SET1('\\'), at = SET1('@'), dash = SET1('-');   \
  for (; i + 16 / sizeof(T) <= n; i += 16 / sizeof(T)) {                                   \
    const __m128i v = _mm_loadu_si128((const __m128i*)(units + i));                        \
    const __m128i hit = _mm_or_si128(_mm_or_si128(CMPEQ(v, slash), CMPEQ(v, back)),        \
                                     _mm_or_si128(CMPEQ(v, at), CMPEQ(v, dash)));          \
    count += _mm_movemask_epi8(hit) != 0;                                                  \
  }
#else
#define VECTOR_LOOP(T, SET1, CMPEQ)
#endif

ANCHOR_SCAN(uint8_t, _mm_set1_epi8, _mm_cmpeq_epi8)
ANCHOR_SCAN(uint16_t, _mm_set1_epi16, _mm_cmpeq_epi16)
ANCHOR_SCAN(uint32_t, _mm_set1_epi32, _mm_cmpeq_epi32)

volatile size_t floors_sink;

/* Seconds per anchor scan of the `n` code units of `width` bytes at `data`, over `repeat` scans. */
double anchor_scan_seconds(const void* data, size_t n, int width, int repeat) {
  const double start = now_s();
  for (int k = 0; k < repeat; ++k) {
    __asm__ volatile("" ::: "memory"); /* each scan reads the buffer again */
    if (width == 1) floors_sink += anchors_uint8_t((const uint8_t*)data, n);
    else if (width == 2) floors_sink += anchors_uint16_t((const uint16_t*)data, n);
    else floors_sink += anchors_uint32_t((const uint32_t*)data, n);
  }
  return (now_s() - start) / repeat;
}

/* Seconds per memcpy of `n` bytes (n > 0), over `repeat` copies. */
double memcpy_seconds(void* to, const void* from, size_t n, int repeat) {
  const double start = now_s();
  for (int k = 0; k < repeat; ++k) {
    memcpy(to, from, n);
    floors_sink += ((volatile unsigned char*)to)[(size_t)k % n];
  }
  return (now_s() - start) / repeat;
}
