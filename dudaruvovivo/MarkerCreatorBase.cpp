/*
 * Builds the eight handles of each figure kind in handle order and ties them together. Each
 * factory fills a fixed array of slots. It points opposite corners at each other and, where moves
 * must be checked, gives each handle a partner on each axis with distance limits. It then wraps
 * the slots into shared pointers, putting a placeholder in any empty slot. LinkAllowsMove is the
 * per-axis rule that linked handles use to accept or refuse a move.
 */
#include "dudaruvovivo/MarkerCreatorBase.h"

#include <array>
#include <cmath>

namespace dudaruvovivo {

// Example: with the partner at 0 and a minimum of 5, a move from 10 to 4 is refused, while a move
// to 12 is allowed; with a maximum of 300, a move from 250 to 310 is refused, while one from 320
// to 310 is allowed because it shrinks the distance.
bool LinkAllowsMove(double partner, double from, double to, double minimum, double maximum) {
    const double distanceNew = std::abs(partner - to);
    const double distanceOld = std::abs(partner - from);
    if (minimum >= 0) {
        // Stay on the own side of the partner; standing on it already is no side at all.
        if (from > partner) {
            if (!(to > partner)) return false;
        } else if (from < partner) {
            if (!(to < partner)) return false;
        } else {
            return false;
        }
        // A handle already within the minimum may still move away, so it cannot get stuck.
        if (distanceNew <= minimum && !(distanceNew > distanceOld)) return false;
    }
    if (maximum >= 0 && distanceNew > maximum && !(distanceNew <= distanceOld)) return false;
    return true;
}

namespace {

// The direction of each handle slot, in handle order.
constexpr std::array<MarkerDirection, kMarkerCount> kSlotDirections = {
    DiagonalMain, Horizontal, DiagonalAnti, Vertical, DiagonalMain, Horizontal, DiagonalAnti, Vertical};
// The partner slot of each slot's vertical (y) and horizontal (x) link; -1 for none.
constexpr std::array<int, kMarkerCount> kVerticalPartner = {2, -1, 0, 7, 6, -1, 4, 3};
// Slot 0 checks its y against slot 2 and its x against slot 6; the edge middles link only on the
// axis they move along, 1 with 5 and 3 with 7.
constexpr std::array<int, kMarkerCount> kHorizontalPartner = {6, 5, 4, -1, 2, 1, 0, -1};

// Corners are the even slots 0, 2, 4 and 6.
bool IsCorner(int slot) { return slot % 2 == 0; }

// Opposite corners point at each other (0 and 4, 2 and 6), so their cursors can follow a turn-over.
template <class Marker>
void LinkOpposites(const std::array<Marker*, kMarkerCount>& built) {
    for (int slot = 0; slot < kMarkerCount; slot += 2) {
        // (slot + 4) % 8 pairs 0 with 4 and 2 with 6; the loop visits both ends of each pair, so
        // each end gets the other as its opposite.
        Marker* opposite = built[(slot + 4) % kMarkerCount];
        if (built[slot] && opposite) built[slot]->SetOpposite(opposite);
    }
}

// Every link carries the factory's two limits. A slot whose partner slot is empty gets no link on
// that axis.
template <class Marker>
void LinkPartners(const std::array<Marker*, kMarkerCount>& built, double minimum, double maximum) {
    using Look = std::remove_pointer_t<decltype(built[0]->GetOpposite())>;
    for (int slot = 0; slot < kMarkerCount; ++slot) {
        if (!built[slot]) continue;
        if (kVerticalPartner[slot] >= 0 && built[kVerticalPartner[slot]])
            built[slot]->SetVerticalLink(MarkerLink<Look>{built[kVerticalPartner[slot]], minimum, maximum});
        if (kHorizontalPartner[slot] >= 0 && built[kHorizontalPartner[slot]])
            built[slot]->SetHorizontalLink(MarkerLink<Look>{built[kHorizontalPartner[slot]], minimum, maximum});
    }
}

// Wraps the built in handle order; an empty slot gets a placeholder, so there are always eight.
template <class Marker>
MarkerList Wrap(const std::array<Marker*, kMarkerCount>& built) {
    // The list keeps its order and length, so index i is always handle slot i.
    MarkerList markers;
    for (Marker* marker : built) {
        if (marker)
            markers.append(QSharedPointer<MoveMarkerBase>(marker));
        else
            markers.append(QSharedPointer<MoveMarkerBase>(new MoveMarkerFake()));
    }
    return markers;
}

}  // namespace

MarkerCreatorBase::~MarkerCreatorBase() = default;

MarkerList MarkerCreateFigure::CreateMarkers(FigureCallback* owner, const QRectF&) {
    std::array<FigureMoveMarker*, kMarkerCount> built{};
    // Eight free handles, tied only to their opposites, with no distance limits.
    for (int slot = 0; slot < kMarkerCount; ++slot) built[slot] = new FigureMoveMarker(kSlotDirections[slot], owner);
    LinkOpposites(built);
    return Wrap(built);
}

MarkerList MarkerCreatorText::CreateMarkers(FigureCallback* owner, const QRectF&) {
    std::array<FigureMoveMarker*, kMarkerCount> built{};
    for (int slot = 0; slot < kMarkerCount; ++slot) {
        built[slot] = new FigureMoveMarker(kSlotDirections[slot], owner);
        // The text's handles are all made inactive.
        built[slot]->SetActive(false);
    }
    return Wrap(built);
}

MarkerList MarkerCreatorNumber::CreateMarkers(FigureCallback* owner, const QRectF&) {
    std::array<FigureCrossMarker*, kMarkerCount> built{};
    for (int slot = 0; slot < kMarkerCount; ++slot)
        if (IsCorner(slot)) built[slot] = new FigureCrossMarker(kSlotDirections[slot], owner);
    LinkPartners(built, minimum_, maximum_);
    LinkOpposites(built);
    return Wrap(built);
}

MarkerList MarkerCreatorSelection::CreateMarkers(FigureCallback* owner, const QRectF&) {
    std::array<SelectionCrossMarker*, kMarkerCount> built{};
    for (int slot = 0; slot < kMarkerCount; ++slot)
        built[slot] = new SelectionCrossMarker(kSlotDirections[slot], owner);
    // A maximum of -1 leaves the selection with no upper limit on its size.
    LinkPartners(built, minimum_, -1);
    LinkOpposites(built);
    return Wrap(built);
}

}  // namespace dudaruvovivo
