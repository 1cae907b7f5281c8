#include "common/SilenceBudget.h"

#include <algorithm>

namespace {

thread_local SilenceBudget* t_followed = nullptr;

}  // namespace

SilenceBudget::Duration SilenceBudget::Spent() const { return Duration(spent_.load()); }

void SilenceBudget::Spend(Duration silence) {
    if (silence > Duration::zero()) spent_ += silence.count();
}

void SilenceBudget::SetLimit(Duration limit) { limit_ = limit.count() < 0 ? 0 : limit.count(); }

void SilenceBudget::Clear() { limit_ = kNone; }

bool SilenceBudget::IsSet() const { return limit_.load() != kNone; }

SilenceBudget::Duration SilenceBudget::Left(Duration ongoing) const {
    const Duration::rep limit = limit_.load();
    if (limit == kNone) return Duration::max();
    const Duration used = Spent() + std::max(ongoing, Duration::zero());
    return Duration(limit) > used ? Duration(limit) - used : Duration::zero();
}

bool SilenceBudget::Exhausted(Duration ongoing) const { return IsSet() && Left(ongoing) == Duration::zero(); }

void SilenceBudget::FollowOnThisThread(SilenceBudget* budget) { t_followed = budget; }

bool SilenceBudget::ExhaustedOnThisThread(Duration ongoing) { return t_followed && t_followed->Exhausted(ongoing); }

void SilenceBudget::SpendOnThisThread(Duration silence) {
    if (t_followed) t_followed->Spend(silence);
}
