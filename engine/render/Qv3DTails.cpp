#include "render/Qv3DTails.h"

#include <algorithm>
#include <new>
#include <utility>

#include "foundation/QvSyncUtils.h"

TQv3DTails::TQv3DTails() = default;

TQv3DTails::~TQv3DTails() {
  // The kept sounds' emitters go with them, and leave no stand-ins.
  for (TKept& k : Sounds_)
    if (k.Sound) k.Sound->Tails = nullptr;
  Sounds_.clear();
}

bool TQv3DTails::ReserveRecords(size_t Count) noexcept {
  const size_t need = Records_.size() + Pending_ + Count;
  if (need <= Records_.capacity()) return true;
  try {
    Records_.reserve(std::max(need, 2 * Records_.capacity()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void TQv3DTails::KeepEmitter(const TQv3DCustomEmitter& Emitter) noexcept {
  if (Emitter.Sound == nullptr || Used_ >= MaxEmitters) return;
  if (!Places_) {
    Places_.reset(new (std::nothrow) std::optional<TQv3DStandInEmitter>[MaxEmitters]);
    if (!Places_) return;
  }
  if (!ReserveRecords(1)) return;
  Places_[static_cast<size_t>(Used_++)].emplace(Emitter);
  ++Pending_;
}

void TQv3DTails::KeepSound(std::unique_ptr<TQv3DCustomSound> Sound) noexcept {
  const int32_t emitters = Sound->Emitters->Count();
  bool standIns = false;
  for (int32_t i = 0; i < Used_; ++i)
    standIns = standIns || (Places_[static_cast<size_t>(i)] && Places_[static_cast<size_t>(i)]->Sound == Sound.get());
  if (emitters == 0 && !standIns) return;  // freed now, as before
  bool room = ReserveRecords(static_cast<size_t>(emitters));
  if (room) {
    try {
      Sounds_.reserve(Sounds_.size() + 1);
    } catch (const std::bad_alloc&) {
      room = false;
    }
  }
  if (!room) {
    Forget(Sound.get());
    return;
  }
  for (int32_t i = 0; i < emitters; ++i) SyncMgrRemoveObject(Sound->Emitters->Items(i));
  Sound->Tails = this;  // an emitter of it freed before the pass fades as well
  Pending_ += static_cast<size_t>(emitters);
  Sounds_.push_back(TKept{std::move(Sound), false});
}

void TQv3DTails::Forget(const TQv3DCustomSound* Sound) noexcept {
  for (int32_t i = 0; i < Used_; ++i) {
    std::optional<TQv3DStandInEmitter>& place = Places_[static_cast<size_t>(i)];
    if (place && place->Sound == Sound) place.reset();
  }
}

TQv3DCustomSound* TQv3DTails::Sound(int32_t Index) const noexcept {
  const TKept& k = Sounds_[static_cast<size_t>(Index)];
  return k.Played ? nullptr : k.Sound.get();
}

TQv3DCustomEmitter* TQv3DTails::Emitter(int32_t Index) noexcept {
  std::optional<TQv3DStandInEmitter>& place = Places_[static_cast<size_t>(Index)];
  return place ? &*place : nullptr;
}

bool TQv3DTails::EndPass(TQv3DEmitterPropsList& Records) noexcept {
  // Audio thread, under the renderer's lock: moves pointers only.
  auto detach = [&](uint64_t Serial) {
    // Room was made when they were kept; should it lack, the record is
    // freed by Records' EndPass, as before.
    if (Records_.size() == Records_.capacity()) return;
    TQv3DEmitterPropsList::TDetached d;
    if (Records.Detach(Serial, d)) Records_.push_back(std::move(d));
  };
  bool played = false;
  for (TKept& k : Sounds_) {
    if (k.Played) continue;
    for (int32_t i = 0; i < k.Sound->Emitters->Count(); ++i) detach(k.Sound->Emitters->Items(i)->Serial);
    k.Played = true;
    k.Sound->Tails = nullptr;  // its emitters, freed with it, leave nothing
    played = true;
  }
  for (int32_t i = 0; i < Used_; ++i) {
    std::optional<TQv3DStandInEmitter>& place = Places_[static_cast<size_t>(i)];
    if (!place) continue;
    detach(place->Serial);
    place.reset();  // frees nothing: a stand-in holds no memory of its own
  }
  Used_ = 0;
  Pending_ = 0;
  return played || !Records_.empty();
}

void TQv3DTails::TakePlayed(TPlayed& Into) {
  Into.Sounds.reserve(Into.Sounds.size() + Sounds_.size());
  Into.Records.reserve(Into.Records.size() + Records_.size());
  for (TKept& k : Sounds_)
    if (k.Played) Into.Sounds.push_back(std::move(k.Sound));
  std::erase_if(Sounds_, [](const TKept& K) { return K.Played; });
  // The room stays for the records of passes to come.
  for (TQv3DEmitterPropsList::TDetached& d : Records_) Into.Records.push_back(std::move(d));
  Records_.clear();
}
