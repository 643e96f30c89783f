/*
 * Finds which stretches of new data can be expressed as differences from old data. Match scans the
 * new data, looks up the longest old match at each position through Search, and stops where a
 * match clearly beats the alignment in use. It then emits the region before that match, so each
 * step trails the match that ended it; lastscan, lastpos and lastoffset carry the alignment over
 * to the next round.
 */
#include "engine/quarn/bsdiff/diff_core.h"

#include <algorithm>
#include <cstring>

#include "base/io/bytes.h"

namespace bsdiff::internal {
namespace {

using u8 = unsigned char;

inline int64_t MatchLen(const u8* a, int64_t alen, const u8* b, int64_t blen) {
  return static_cast<int64_t>(io::CommonPrefix(a, b, static_cast<size_t>(std::min(alen, blen))));
}

// Binary search of the suffix array for the longest match of `nw` in old.
int64_t Search(const int32_t* sa, const u8* old, int64_t oldsize, const u8* nw, int64_t newsize, int64_t st, int64_t en,
               int64_t* pos) {
  while (en - st >= 2) {
    int64_t x = st + (en - st) / 2;
    int64_t off = sa[x];
    int64_t n = std::min(oldsize - off, newsize);
    if (std::memcmp(old + off, nw, static_cast<size_t>(n)) < 0) {
      st = x;
    } else {
      en = x;
    }
  }
  // The search narrows to two neighbouring suffixes, and either may share the longer prefix with
  // nw, so both are measured.
  int64_t x = MatchLen(old + sa[st], oldsize - sa[st], nw, newsize);
  int64_t y = MatchLen(old + sa[en], oldsize - sa[en], nw, newsize);
  if (x > y) {
    *pos = sa[st];
    return x;
  }
  *pos = sa[en];
  return y;
}

}  // namespace

errors::Result<void> Match(std::string_view old_data, const int32_t* sa, std::string_view new_data,
                           const std::function<errors::Result<void>(const Step&)>& step) {
  const u8* old = reinterpret_cast<const u8*>(old_data.data());
  const u8* nw = reinterpret_cast<const u8*>(new_data.data());
  const int64_t oldsize = static_cast<int64_t>(old_data.size());
  const int64_t newsize = static_cast<int64_t>(new_data.size());

  int64_t scan = 0, len = 0, pos = 0;
  int64_t lastscan = 0, lastpos = 0, lastoffset = 0;
  while (scan < newsize) {
    int64_t oldscore = 0;
    int64_t scsc = scan += len;
    for (; scan < newsize; ++scan) {
      if (oldsize > 0) {
        len = Search(sa, old, oldsize, nw + scan, newsize - scan, 0, oldsize - 1, &pos);
      } else {
        len = 0;
        pos = 0;
      }
      // oldscore counts the bytes of the current match that the previous alignment also gets
      // right. scsc only moves forward, so a byte is added once, and it is subtracted below when
      // scan passes it.
      for (; scsc < scan + len; ++scsc) {
        if (scsc + lastoffset < oldsize && old[scsc + lastoffset] == nw[scsc]) ++oldscore;
      }
      // A match of 20 stops the scan when the old alignment gets 11 of those bytes right, but not
      // when it gets 12.
      if ((len == oldscore && len != 0) || len > oldscore + 8) break;
      if (scan + lastoffset < oldsize && old[scan + lastoffset] == nw[scan]) --oldscore;
    }

    if (len != oldscore || scan == newsize) {
      // Extend the previous match forward while it stays at least half right.
      int64_t s = 0, sf = 0, lenf = 0;
      for (int64_t i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
        if (old[lastpos + i] == nw[lastscan + i]) ++s;
        ++i;
        // The score is matches minus mismatches, and only a strict gain extends lenf: for match,
        // match, miss, match it runs 1, 2, 1, 2 and lenf stays 2.
        if (s * 2 - i > sf * 2 - lenf) {
          sf = s;
          lenf = i;
        }
      }
      // And the new match backward.
      int64_t lenb = 0;
      // At the end of the new data no match follows, so nothing is extended backward.
      if (scan < newsize) {
        int64_t sb = 0;
        s = 0;
        for (int64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
          if (old[pos - i] == nw[scan - i]) ++s;
          if (s * 2 - i > sb * 2 - lenb) {
            sb = s;
            lenb = i;
          }
        }
      }
      // Where the two extensions overlap, split them at the best point.
      if (lastscan + lenf > scan - lenb) {
        // With lastscan 0, lenf 10, scan 14 and lenb 8, the overlap is 4. If lens comes out as 1,
        // both lengths become 7 and the regions meet at 7.
        int64_t overlap = (lastscan + lenf) - (scan - lenb);
        int64_t ss = 0, lens = 0;
        s = 0;
        for (int64_t i = 0; i < overlap; ++i) {
          if (nw[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i]) ++s;
          if (nw[scan - lenb + i] == old[pos - lenb + i]) --s;
          if (s > ss) {
            ss = s;
            lens = i + 1;
          }
        }
        lenf += lens - overlap;
        lenb -= lens;
      }

      Step st;
      st.new_pos = lastscan;
      st.old_pos = lastpos;
      st.add_len = lenf;
      st.copy_len = (scan - lenb) - (lastscan + lenf);
      // Runs from the end of this add to the start of the next one in old, and is negative when
      // the next match lies earlier.
      st.seek = (pos - lenb) - (lastpos + lenf);
      TRY(step(st));

      lastscan = scan - lenb;
      lastpos = pos - lenb;
      lastoffset = pos - scan;
    }
  }
  return {};
}

}  // namespace bsdiff::internal
