// Files at the edges, through the front: what cannot be opened without
// waiting, what is too long to hold, what declares a rate nothing plays,
// what is damaged past its header, and banks whose links lead astray. Each
// failure is told apart by Error::code().
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quenvo/quenvo.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

#include "FrontFixtures.h"
#include "store/CrDataStore.h"

using namespace fronttest;

namespace {

class FileEdges : public FrontTest {
protected:
  // Runs Command through the shell; false when it fails.
  static bool Run(const std::string& Command) { return std::system((Command + " > /dev/null 2>&1").c_str()) == 0; }

  // The code of the Error Fn throws (and its message into What); other when
  // it throws none.
  template <class F>
  static quenvo::ErrorCode CodeOf(F&& Fn, std::string* What = nullptr) {
    try {
      Fn();
    } catch (const quenvo::Error& E) {
      if (What != nullptr) *What = E.what();
      return E.code();
    }
    ADD_FAILURE() << "no error";
    return quenvo::ErrorCode::other;
  }

  // The largest magnitude of a capture's samples from frame From on.
  static int Peak(const std::vector<int16_t>& S, size_t From = 0) {
    int peak = 0;
    for (size_t i = From; i < S.size(); ++i) peak = std::max(peak, std::abs(static_cast<int>(S[i])));
    return peak;
  }
};

// Peak resident memory of the process so far, in bytes.
long PeakRss() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss * 1024L;
}

}  // namespace

TEST_F(FileEdges, AFifoWithNoWriterIsRefusedAtOnceByEveryCall) {
  const std::string fifo = Dir + "/pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  quenvo::Engine engine;
  const std::function<void()> calls[] = {
      [&] { engine.load(fifo); },
      [&] { engine.load(fifo, [](double) {}); },
      [&] { engine.stream(fifo); },
      [&] { engine.load_bank(fifo); },
  };
  for (const auto& call : calls) {
    auto done = std::async(std::launch::async, [&] {
      std::string what;
      const quenvo::ErrorCode code = CodeOf(call, &what);
      EXPECT_NE(what.find("FIFO"), std::string::npos) << what;
      return code;
    });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let the open go on, so the test ends to report it.
      const int writer = ::open(fifo.c_str(), O_WRONLY);
      done.wait();
      ::close(writer);
      FAIL() << "the call waited for a writer";
    }
    EXPECT_EQ(done.get(), quenvo::ErrorCode::not_a_file);
  }
  // A device too; and the engine goes on.
  EXPECT_EQ(CodeOf([&] { engine.load("/dev/zero"); }), quenvo::ErrorCode::not_a_file);
  EXPECT_TRUE(engine.load(Mono));
}

TEST_F(FileEdges, AnHourLongFileIsRefusedBeforeItIsDecodedAndStreams) {
  // Sixty minutes of silence in large FLAC frames: 40 kB, a second to make.
  const std::string hour = Dir + "/hour.flac";
  ASSERT_TRUE(
      Run("ffmpeg -nostdin -y -f lavfi -i anullsrc=r=44100:cl=mono:nb_samples=65535 -t 3600 -c:a flac "
          "-compression_level 0 -frame_size 65535 '" +
          hour + "'"));
  quenvo::Engine engine;
  const long before = PeakRss();
  std::string what;
  EXPECT_EQ(CodeOf([&] { engine.load(hour); }, &what), quenvo::ErrorCode::too_long);
  // Decoding it would have taken 600 MB of floats before the limit was met.
  EXPECT_LT(PeakRss() - before, 50L << 20);
  EXPECT_NE(what.find("too long to load whole (at most about 50 minutes at 44.1 kHz); stream it with Engine::stream"),
            std::string::npos)
      << what;
  EXPECT_NE(what.find(hour), std::string::npos) << what;
  const quenvo::Sound s = engine.stream(hour);
  EXPECT_NEAR(s.length(), 3600.0, 0.1);
}

TEST_F(FileEdges, ARateBeyondWhatTheEngineCanPlayIsRefused) {
  struct TCase {
    uint32_t Rate;
    bool Loads;
  };
  quenvo::Engine engine;
  for (const TCase c : {TCase{4294967295u, false}, TCase{768001, false}, TCase{768000, true}}) {
    SCOPED_TRACE(c.Rate);
    // A tenth of a second at 48 kHz, the header rewritten to the rate.
    const std::string path = Dir + "/rate" + std::to_string(c.Rate) + ".wav";
    WriteTone(path, 1, 0.1);
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(24);
      f.write(reinterpret_cast<const char*>(&c.Rate), 4);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): bytes
      const uint32_t bytes = c.Rate * 2;                   // wraps for the largest, as a hostile header may
      f.write(reinterpret_cast<const char*>(&bytes), 4);   // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): bytes
    }
    if (c.Loads) {
      EXPECT_EQ(engine.load(path).frequency(), 768000);
      EXPECT_EQ(engine.stream(path).frequency(), 768000);
      continue;
    }
    std::string what;
    EXPECT_EQ(CodeOf([&] { engine.load(path); }, &what), quenvo::ErrorCode::unsupported_format);
    EXPECT_NE(what.find(std::to_string(c.Rate) + " Hz"), std::string::npos) << what;
    EXPECT_EQ(CodeOf([&] { engine.stream(path); }), quenvo::ErrorCode::unsupported_format);
  }
  // A bank whose sound claims that rate loads as one without samples.
  const std::string bank = Dir + "/rate.qcb";
  engine.save_bank(bank, {engine.load(Mono)});
  TMemoryStream changed;
  {
    TCrStoreNode root;
    root.LoadFromFile(bank);
    dynamic_cast<TCrIntegerNode&>(*root.Nodes[0]->FindNode("fmt")->FindNode("freq")).SetValue(4294967295);
    root.SaveToStream(changed);
  }
  changed.SaveToFile(bank);
  const std::vector<quenvo::Sound> sounds = engine.load_bank(bank);
  ASSERT_EQ(sounds.size(), 1u);
  EXPECT_EQ(sounds[0].frequency(), 0);
  EXPECT_THROW(sounds[0].play(), quenvo::Error);
}

TEST_F(FileEdges, DamagedDataAfterAGoodStartEndsTheSoundQuietly) {
  // Three seconds of a sine at a quarter of full scale, then random bytes
  // over the second half of the file: enough good frames before them that
  // the demuxer still splits those frames apart.
  const std::string good = Dir + "/good.flac", bad = Dir + "/bad.flac";
  ASSERT_TRUE(
      Run("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -af volume=2 "
          "-c:a flac '" +
          good + "'"));
  std::vector<uint8_t> bytes = qvtest::ReadBytes(good);
  ASSERT_GT(bytes.size(), 4000u);
  std::mt19937 random(7);
  for (size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(random());
  std::ofstream(bad, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast): bytes
             static_cast<std::streamsize>(bytes.size()));
  std::string why;
  {
    quenvo::Engine engine;
    const quenvo::Sound loaded = engine.load(bad);
    EXPECT_GT(loaded.length(), 0.5);
    EXPECT_LT(loaded.length(), 1.5);
    const quenvo::Sound streamed = engine.stream(bad);
    std::atomic<int> ends{0};
    // Four times as fast, to be over soon.
    loaded.play({.pitch = 4, .direct = true}).on_end([&] { ++ends; });
    streamed.play({.pitch = 4, .direct = true}).on_end([&] {
      why = streamed.stream_error();
      ++ends;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ends.load() < 2 && std::chrono::steady_clock::now() < end) Sleep(0.01);
    EXPECT_EQ(ends.load(), 2);
    Sleep(0.3);  // the device plays out what the voices left in its buffer
  }
  EXPECT_NE(why.find("corrupt data at frame "), std::string::npos) << why;
  EXPECT_EQ(why.find("cut short"), std::string::npos) << why;
  // Both voices together: twice a quarter of full scale at most, and a
  // little for the spline's overshoot; noise would reach full scale.
  const std::vector<int16_t> c = Captured();
  ASSERT_FALSE(c.empty());
  EXPECT_GT(Peak(c), 8000);
  EXPECT_LT(Peak(c), 2 * 8192 * 11 / 10);
}

TEST_F(FileEdges, BankLinksStayInTheBanksFolderUnlessAllowed) {
  const std::string bank = Dir + "/bank/list.qcb", outside = Dir + "/elsewhere";
  std::filesystem::create_directories(Dir + "/bank");
  std::filesystem::create_directories(outside);
  quenvo::Engine engine;
  engine.save_bank(outside + "/sounds.qcb", {engine.load(Mono)});
  // A bank of one link, written as cuebank's store lays it out: a root with
  // a link node whose value is its pattern.
  auto writeLink = [](const std::string& Path, const std::string& Pattern) {
    std::ofstream f(Path, std::ios::binary);
    auto raw = [&](const void* p, size_t n) { f.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); };
    auto chunk = [&](const std::string& Name, const std::string& Value, int32_t Children) {
      raw("NDCK", 4);
      const auto len = static_cast<uint16_t>(Name.size());
      raw(&len, 2);
      raw(Name.data(), Name.size());
      const auto size = static_cast<int64_t>(Value.size());
      raw(&size, 8);
      raw(Value.data(), Value.size());
      raw(&Children, 4);
    };
    std::string value(4, '\0');
    const auto plen = static_cast<int32_t>(Pattern.size());
    std::memcpy(value.data(), &plen, 4);
    value += Pattern;
    const int64_t linkSize = 4 + 2 + 4 + 8 + static_cast<int64_t>(value.size()) + 4;
    chunk("cuebank", "", 1);
    const uint8_t strict = 0, reflen = 1;
    raw(&strict, 1);
    raw(&reflen, 1);
    raw("l", 1);
    raw(&linkSize, 8);
    chunk("link", value, 0);
  };
  writeLink(bank, outside + "/*.qcb");
  std::string what;
  EXPECT_EQ(CodeOf([&] { engine.load_bank(bank); }, &what), quenvo::ErrorCode::link_refused);
  EXPECT_NE(what.find("outside"), std::string::npos) << what;
  EXPECT_NO_THROW(engine.load_bank(bank, {.link_folders = {outside}}));
  // A bank whose link names its own folder names itself: a cycle.
  writeLink(bank, Dir + "/bank/*.qcb");
  EXPECT_EQ(CodeOf([&] { engine.load_bank(bank); }, &what), quenvo::ErrorCode::link_refused);
  EXPECT_NE(what.find("cycle"), std::string::npos) << what;
}

TEST_F(FileEdges, SeeksWhilePlayingNeverRunDry) {
  // An hour of FLAC in its usual frames, seeked a hundred times to random
  // places while it plays.
  const std::string hour = Dir + "/hour.flac";
  ASSERT_TRUE(Run("ffmpeg -nostdin -y -f lavfi -i anullsrc=r=44100:cl=mono -t 3600 -c:a flac -compression_level 0 '" +
                  hour + "'"));
  const std::string tone = Dir + "/tone.wav";
  WriteTone(tone, 1, 10.0);
  std::mt19937 random(11);
  {
    quenvo::Engine engine;
    quenvo::Sound flac = engine.stream(hour);
    quenvo::Voice v = flac.play({.position = {}, .gain = 0.0f});
    for (int i = 0; i < 100; ++i) {
      flac.seek(std::uniform_real_distribution<double>(0.0, 3599.0)(random));
      Sleep(0.01);
    }
    Sleep(0.1);
    EXPECT_TRUE(v.playing());
    EXPECT_EQ(flac.underruns(), 0u);
    EXPECT_EQ(flac.stream_error(), "");
    v.stop();
    // A WAV tone, seeked while it plays: heard without a break.
    quenvo::Sound wav = engine.stream(tone);
    quenvo::Voice w = wav.play({.position = {}, .loop = true, .direct = true});
    Sleep(0.1);
    for (int i = 0; i < 60; ++i) {
      wav.seek(std::uniform_real_distribution<double>(0.0, 9.5)(random));
      Sleep(0.015);
    }
    Sleep(0.1);
    EXPECT_EQ(wav.underruns(), 0u);
  }
  // From the tone's first sound to its last, no run of silence longer than
  // a crossfade of opposite phases makes (a few frames).
  const std::vector<int16_t> c = Captured();
  size_t first = 0, last = c.size();
  while (first < c.size() && std::abs(c[first]) < 200) ++first;
  while (last > first && std::abs(c[last - 1]) < 200) --last;
  ASSERT_GT(last - first, static_cast<size_t>(kRate));  // over a second of it, in stereo frames
  size_t run = 0, longest = 0;
  for (size_t i = first; i < last; i += 2) {
    run = std::abs(c[i]) < 50 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 16u);
}

TEST_F(FileEdges, OfflineSeeksGiveTheSameBitsOnEveryRun) {
  const std::string tone = Dir + "/tone.flac";
  ASSERT_TRUE(
      Run("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=20 -af volume=2 "
          "-c:a flac '" +
          tone + "'"));
  auto render = [&] {
    quenvo::Engine engine({.channels = 2, .frequency = kRate, .offline = true});
    quenvo::Sound s = engine.stream(tone);
    s.play({.position = {}, .direct = true});
    std::vector<float> out, block(1024 * 2);
    for (int i = 0; i < 40; ++i) {
      if (i % 8 == 4) s.seek(1.0 + 2.5 * i / 8);  // while it plays: a crossfade in the next render
      engine.render(block.data(), 1024);
      out.insert(out.end(), block.begin(), block.end());
    }
    EXPECT_EQ(s.underruns(), 0u);
    return out;
  };
  const std::vector<float> first = render();
  EXPECT_EQ(render(), first);
  // The seeks cross over without a step: no sample jumps by more than a
  // sine at this level moves in one frame, and a little for the blend.
  float step = 0.0f;
  for (size_t i = 2; i < first.size(); i += 2) step = std::max(step, std::abs(first[i] - first[i - 2]));
  EXPECT_LT(step, 0.25f * 2 * 3.1416f * 440 / kRate * 1.5f);
}
