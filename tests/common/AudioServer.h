#pragma once
// Helpers for tests that play through real sound servers: child processes
// with their own environment, a private PulseAudio daemon with a null sink,
// and raw sample files.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../common/TestFiles.h"

namespace qvtest {

inline std::string ReadText(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

template <class T>
std::vector<T> ReadSamples(const std::string& Path) {
  const std::string Bytes = ReadText(Path);
  std::vector<T> Out(Bytes.size() / sizeof(T));
  if (!Out.empty()) std::memcpy(Out.data(), Bytes.data(), Out.size() * sizeof(T));
  return Out;
}

// A child process; stdout and stderr go to files. Env entries are
// NAME=VALUE pairs set on top of the test's own environment.
class TChild {
public:
  TChild() = default;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() { Kill(SIGKILL); }

  bool Start(const std::vector<std::string>& Argv, const std::vector<std::string>& Env, const std::string& OutPath,
             const std::string& ErrPath = "/dev/null") {
    Pid_ = fork();
    if (Pid_ < 0) return false;
    if (Pid_ == 0) {
      // A shell may have started the test with these ignored; the child
      // must meet them as a user's program does.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      sigset_t None;
      sigemptyset(&None);
      sigprocmask(SIG_SETMASK, &None, nullptr);
      // Should the test die without cleaning up, the child goes with it;
      // a recorder left behind would keep its sound server awake for ever.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (const std::string& E : Env) putenv(strdup(E.c_str()));
      int Out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int Err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (Out >= 0) dup2(Out, 1);
      if (Err >= 0) dup2(Err, 2);
      std::vector<char*> Args;
      for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
      Args.push_back(nullptr);
      execvp(Args[0], Args.data());
      _exit(127);
    }
    return true;
  }

  // Waits up to TimeoutMs for the child to end; true when it has.
  bool Wait(int TimeoutMs) {
    if (Pid_ <= 0) return true;
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (std::chrono::steady_clock::now() < End) {
      if (waitpid(Pid_, &Status_, WNOHANG) == Pid_) {
        Pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Sends Signal and reaps the child; one that outlives it by 5 s is killed.
  void Kill(int Signal) {
    if (Pid_ <= 0) return;
    const pid_t Pid = Pid_;
    kill(Pid, Signal);
    if (!Wait(5000)) {
      kill(Pid, SIGKILL);
      waitpid(Pid, &Status_, 0);
      Pid_ = -1;
    }
  }

  bool Running() const { return Pid_ > 0; }
  int Status() const { return Status_; }

private:
  pid_t Pid_ = -1;
  int Status_ = 0;
};

inline bool ProgramExists(const std::string& Name) {
  const std::string Cmd = "command -v " + Name + " > /dev/null 2>&1";
  return std::system(Cmd.c_str()) == 0;
}

// A PulseAudio daemon of the test's own, in a private runtime directory,
// with one null sink that is also the default sink. It is stopped when the
// object goes, whatever the test did.
class TPulseServer {
public:
  // The sink plays Channels channels of FormatName ("s16le", "float32le").
  bool Start(const std::string& Sink, const std::string& FormatName = "s16le", int Channels = 1, int Rate = 44100) {
    Sink_ = Sink;
    Format_ = FormatName;
    Channels_ = Channels;
    Rate_ = Rate;
    Dir_ = MakeTempDir("pulse");
    if (Dir_.empty()) return false;
    mkdir((Dir_ + "/run").c_str(), 0700);
    mkdir((Dir_ + "/home").c_str(), 0700);
    // As root the daemon warns but runs; it needs a HOME of its own for the
    // cookie and its state. Should the test die before it stops the daemon,
    // the daemon ends itself once idle.
    Env_ = {"XDG_RUNTIME_DIR=" + Dir_ + "/run", "HOME=" + Dir_ + "/home",
            "PULSE_SERVER=unix:" + Dir_ + "/run/pulse/native", "SDL_AUDIODRIVER=pulseaudio"};
    return Launch();
  }

  // Starts the daemon again, in the same place, after Stop.
  bool Restart() { return Launch(); }

  ~TPulseServer() { Stop(); }

  void Stop() {
    if (!Started_) return;
    std::system((EnvPrefix() + "pulseaudio --kill > /dev/null 2>&1").c_str());
    Started_ = false;
  }

  // Records the sink's monitor as raw samples into Path.
  bool Record(TChild& Recorder, const std::string& Path, const std::string& FormatName = "s16le", int Channels = 1,
              int Rate = 44100) {
    return Recorder.Start(
        {"parec", "-d", Sink_ + ".monitor", "--format=" + FormatName, "--channels=" + std::to_string(Channels),
         "--rate=" + std::to_string(Rate), "--raw", "--latency-msec=50"},
        Env_, Path);
  }

  const std::vector<std::string>& Env() const { return Env_; }
  const std::string& Dir() const { return Dir_; }

  // Sets the client environment in this process, for engine code run here.
  void ApplyEnv() const {
    for (const std::string& E : Env_) putenv(strdup(E.c_str()));
  }

private:
  bool Launch() {
    const std::string Cmd = EnvPrefix() +
                            "pulseaudio -n --daemonize=yes --exit-idle-time=20 --log-target=stderr"
                            " --load='module-null-sink sink_name=" +
                            Sink_ + " format=" + Format_ + " rate=" + std::to_string(Rate_) +
                            " channels=" + std::to_string(Channels_) + "' --load=module-native-protocol-unix 2>>" +
                            Dir_ + "/pulse.log";
    Started_ = std::system(Cmd.c_str()) == 0;
    if (!Started_) return false;
    for (int i = 0; i < 100; ++i) {
      if (std::system((EnvPrefix() + "pactl info > /dev/null 2>&1").c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string EnvPrefix() const {
    std::string P;
    for (const std::string& E : Env_) P += E + " ";
    return P;
  }

  std::string Sink_, Format_;
  int Channels_ = 1, Rate_ = 44100;
  std::string Dir_;
  std::vector<std::string> Env_;
  bool Started_ = false;
};

}  // namespace qvtest
