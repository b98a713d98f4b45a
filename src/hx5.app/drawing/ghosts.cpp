// The general converter's ghost pieces, which lie beside the limit box without reaching it, and the check
// that a row's edges of all pieces, ghosts included, keep their order over the row.

#include <algorithm>
#include <iterator>

#include "converter.h"

namespace drawing {

bool converter::addghost(const clipped* lines, int n) {
  // A part of an edge inside the box makes a real piece, and so do parts folded onto both sides, which cover
  // the box between them; such a piece is converted as before.
  int kinds = 0;
  for (int k = 0; k < n; ++k) kinds |= 1 << lines[k].kind;
  if ((kinds & 1 << ownpart) != 0 || kinds == (1 << leftside | 1 << rightside)) return false;
  // Each line with the extent and the sub-rows that addline gives it.
  const std::size_t firstghost = s_.ghosts.size();
  int ytopmost = INT32_MAX;
  for (int k = 0; k < n; ++k) {
    const clipped& l = lines[k];
    const int side = l.kind == leftside ? 0 : 1;
    const fixed x = side == 0 ? limit_.x0 : limit_.x1;
    extent_.add(x, l.top, l.bottom);
    const int ytop = std::max(togrid(l.top), 0);
    const int ybot = std::min(togrid(l.bottom), rows_ * gridy);
    if (ybot <= ytop) continue;
    marksampled(ytop);
    marksampled(ybot);
    ytopmost = std::min(ytopmost, ytop);
    s_.ghosts.push_back({side, (ytop + gridy - 1) / gridy, ybot / gridy, 0, 0});
  }
  if (s_.ghosts.size() == firstghost) return true;
  const int top = ytopmost / gridy;
  const int order = placepiece(top);
  for (std::size_t k = firstghost; k < s_.ghosts.size(); ++k) {
    s_.ghosts[k].top = top;
    s_.ghosts[k].order = order;
  }
  return true;
}

void converter::addghostrun(int side, int count) {
  if (count <= 0) return;
  const fixed x = side == 0 ? limit_.x0 : limit_.x1;
  extent_.add(x, limit_.y0, limit_.y1);
  const int ytop = std::max(togrid(limit_.y0), 0);
  const int ybot = std::min(togrid(limit_.y1), rows_ * gridy);
  if (ybot <= ytop) return;
  // The box's top and bottom lie on pixel rows, so these mark nothing; they are kept as addghost keeps them.
  marksampled(ytop);
  marksampled(ybot);
  // Every piece of the run spans the same rows, so only the first and the last piece's place can be the
  // least or the greatest key of a row (see ghostkeys); whether a row has ghost edges at all needs only one.
  const int top = ytop / gridy;
  const int firstorder = placepiece(top);
  npieces_ += count - 1;
  const int lastorder = npieces_ - 1;
  s_.ghosts.push_back({side, (ytop + gridy - 1) / gridy, ybot / gridy, top, firstorder});
  if (lastorder != firstorder)
    s_.ghosts.push_back({side, (ytop + gridy - 1) / gridy, ybot / gridy, top, lastorder});
}

// Counts, for every row, the ghost edges that span it on each side.
void converter::countghosts() {
  for (const ghostedge& g : s_.ghosts) {
    if (g.first >= g.end) continue;
    ++s_.ghostrows[g.side][static_cast<std::size_t>(g.first)];
    --s_.ghostrows[g.side][static_cast<std::size_t>(g.end)];
    ghostlo_ = std::min(ghostlo_, g.first);
    ghosthi_ = std::max(ghosthi_, g.end);
  }
  for (std::vector<int>& counts : s_.ghostrows) {
    for (int r = ghostlo_ + 1; r <= ghosthi_; ++r)
      counts[static_cast<std::size_t>(r)] += counts[static_cast<std::size_t>(r - 1)];
  }
  ghostrows_ = ghosthi_ >= 0;
}

// Works out, for every row and side, the least and the greatest key of a ghost edge spanning it: the
// edges in order of key, each row taking the first one that spans it.
void converter::ghostkeys() {
  ghostkeys_ = true;
  const std::size_t nrows = static_cast<std::size_t>(rows_);
  std::vector<int>& nextfree = s_.ghostfill;
  std::vector<std::size_t>& byorder = s_.ghostorder;
  for (int side = 0; side < 2; ++side) {
    byorder.clear();
    for (std::size_t k = 0; k < s_.ghosts.size(); ++k) {
      const ghostedge& g = s_.ghosts[k];
      if (g.side == side && g.first < g.end) byorder.push_back(k);
    }
    auto key = [&](std::size_t k) { return piecekey(s_.ghosts[k].top, s_.ghosts[k].order); };
    std::sort(byorder.begin(), byorder.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    for (int extreme = 0; extreme < 2; ++extreme) {
      std::vector<std::int64_t>& keys = s_.ghostkeys[side][extreme];
      keys.assign(nrows, 0);
      nextfree.resize(nrows + 1);
      for (std::size_t r = 0; r <= nrows; ++r) nextfree[r] = static_cast<int>(r);
      // The next row from r on that has no key yet, halving the paths it follows.
      auto find = [&](int r) {
        while (nextfree[static_cast<std::size_t>(r)] != r) {
          int& up = nextfree[static_cast<std::size_t>(r)];
          up = nextfree[static_cast<std::size_t>(up)];
          r = up;
        }
        return r;
      };
      for (std::size_t i = 0; i < byorder.size(); ++i) {
        const ghostedge& g = s_.ghosts[byorder[extreme == 0 ? i : byorder.size() - 1 - i]];
        for (int r = find(g.first); r < g.end; r = find(r)) {
          keys[static_cast<std::size_t>(r)] = piecekey(g.top, g.order);
          nextfree[static_cast<std::size_t>(r)] = r + 1;
        }
      }
    }
  }
}

// Whether the edges of the pieces from first to next, taken in one list in order of x as the library keeps
// all of a stroke's edges, keep that order over a whole pixel row. The pieces never overlap, but an edge
// that ends at the foot of the row, carried on to the next row, can pass an edge of another piece; where the
// limit box folds the pieces' parts outside onto its side, that is common. The library then samples the
// row. Edges at equal x stay in the order of their pieces.
//
// The edges of ghost pieces in row r count too. They stand still on the box's sides, behind every edge
// left of them in that order and before every edge right of them, and where an edge lies on the side
// itself, in the order of their pieces.
[[gnu::noinline]] bool converter::piecesinorder(std::size_t first, std::size_t next, int r) {
  std::vector<rowedge>& order = s_.order;
  order.clear();
  // Each edge's place in the list is its place piece after piece, in the order paint takes them. They are
  // listed in the order the pieces were added, though, forwards or backwards, whichever runs the way of x:
  // along a segment the pieces lie side by side, so that list is nearly always in order of x already and
  // needs no sorting.
  std::vector<int>& along = s_.alongorder;
  along.clear();
  int seq = 0;
  for (std::size_t k = first; k < next; ++k) {
    const int n = s_.pieces[k].nactive;
    s_.seqbase[k] = seq;
    seq += n;
    if (n > 0) along.push_back(static_cast<int>(k));
  }
  auto orderof = [&](int k) { return s_.pieces[static_cast<std::size_t>(k)].order; };
  if (!std::is_sorted(along.begin(), along.end(), [&](int a, int b) { return orderof(a) < orderof(b); }))
    std::sort(along.begin(), along.end(), [&](int a, int b) { return orderof(a) < orderof(b); });
  auto firstx = [&](int k) { return s_.pieces[static_cast<std::size_t>(k)].active[0]->cell; };
  const bool backwards = !along.empty() && firstx(along.front()) > firstx(along.back());
  for (std::size_t i = 0; i < along.size(); ++i) {
    const int k = along[backwards ? along.size() - 1 - i : i];
    const piece& p = s_.pieces[static_cast<std::size_t>(k)];
    const std::int64_t key = piecekey(p.top, p.order);
    for (int j = 0; j < p.nactive; ++j) {
      const edge& e = *p.active[j];
      order.push_back({e.cell, s_.seqbase[static_cast<std::size_t>(k)] + j, nextrowcell(e), key});
    }
  }
  if (!staysinorder(order)) return false;
  if (!ghostsin(r)) return true;
  // The list is now in order of x, and so of x a row on: of the edges left of the side, only the last can
  // pass it within the row, of those right of it only the first; those on it are looked at one by one.
  const std::size_t row = static_cast<std::size_t>(r);
  for (int side = 0; side < 2; ++side) {
    if (s_.ghostrows[side][row] == 0) continue;
    const fixed x = side == 0 ? limit_.x0 : limit_.x1;
    const auto on = std::equal_range(order.begin(), order.end(), rowedge{x, 0, 0, 0},
                                     [](const rowedge& a, const rowedge& b) { return a.now < b.now; });
    if (on.first != order.begin() && std::prev(on.first)->then > x) return false;
    if (on.second != order.end() && on.second->then < x) return false;
    for (auto it = on.first; it != on.second; ++it) {
      const rowedge& e = *it;
      if (e.then == x) continue;
      if (!ghostkeys_) ghostkeys();
      // An edge on the side that moves right must come after every ghost edge there, one that moves left
      // before every one.
      if (e.then > x ? s_.ghostkeys[side][1][row] > e.key : s_.ghostkeys[side][0][row] < e.key) return false;
    }
  }
  return true;
}

}  // namespace drawing
