// The front's binaural engines, offline: a voice to one side is louder in
// that ear, the data set changes while voices play with no gap, and bad
// data sets are errors that name the file.
#include <quenvo/quenvo.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "FrontFixtures.h"

using namespace fronttest;

namespace {

class Binaural : public FrontTest {};

std::vector<float> Render(quenvo::Engine& E, size_t Frames) {
  std::vector<float> out(Frames * 2);
  E.render(out.data(), Frames);
  return out;
}

double Rms(const std::vector<float>& Out, int Channel, size_t From, size_t To) {
  double s = 0;
  for (size_t i = From; i < To; ++i) s += double(Out[i * 2 + Channel]) * Out[i * 2 + Channel];
  return std::sqrt(s / static_cast<double>(To - From));
}

TEST_F(Binaural, AVoiceToTheLeftIsLouderInTheLeftEarAndTheSetChangesWithoutAGap) {
  quenvo::Engine engine({.frequency = kRate, .offline = true, .binaural = true});
  EXPECT_TRUE(engine.binaural());
  EXPECT_EQ(engine.channels(), 2);
  quenvo::Sound tone = engine.load(Mono);
  tone.play({.position = {-2, 0, 0}, .loop = true});
  Render(engine, 4800);  // past the voice's arrival
  const std::vector<float> before = Render(engine, 9600);
  // The data set's pair there is 4.6 dB apart at the tone's 440 Hz.
  EXPECT_GT(Rms(before, 0, 0, 9600), 1.5 * Rms(before, 1, 0, 9600));
  // Changed between two renders: every stretch of 10 ms still carries the
  // tone at its level.
  engine.set_hrtf("");
  const std::vector<float> after = Render(engine, 9600);
  const double level = Rms(before, 0, 0, 9600);
  for (size_t from = 0; from + 480 <= 9600; from += 480)
    EXPECT_NEAR(Rms(after, 0, from, from + 480), level, 0.1 * level);
  // A bad file leaves the old set playing.
  const std::string missing = Dir + "/missing.sofa";
  try {
    engine.set_hrtf(missing);
    ADD_FAILURE() << "a missing data set was taken";
  } catch (const quenvo::Error& E) {
    EXPECT_NE(std::string(E.what()).find(missing), std::string::npos) << E.what();
  }
  const std::vector<float> still = Render(engine, 4800);
  EXPECT_NEAR(Rms(still, 0, 0, 4800), level, 0.1 * level);
}

TEST_F(Binaural, BadOptionsAndDataSetsAreErrors) {
  const std::string text = Dir + "/notes.sofa";
  WriteText(text, "not a data set");
  struct Case {
    quenvo::EngineOptions Options;
    std::string Says;
  };
  const Case cases[] = {
      {{.channels = 6, .offline = true, .binaural = true}, "2 channels"},
      {{.offline = true, .binaural = true, .hrtf = Dir + "/missing.sofa"}, Dir + "/missing.sofa: no such file"},
      {{.offline = true, .binaural = true, .hrtf = text}, text + ": not a SOFA file"},
  };
  for (const Case& c : cases) {
    try {
      quenvo::Engine engine(c.Options);
      ADD_FAILURE() << "opened: " << c.Says;
    } catch (const quenvo::Error& E) {
      EXPECT_NE(std::string(E.what()).find(c.Says), std::string::npos) << E.what();
    }
  }
  quenvo::Engine plain({.offline = true});
  EXPECT_FALSE(plain.binaural());
  EXPECT_THROW(plain.set_hrtf(""), quenvo::Error);
}

}  // namespace
