#include "Main.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>

#include "SoundLoader.h"
#include "foundation/QvMessages.h"
#include "foundation/QvSyncUtils.h"
#include "render/Qv3DReverbPresets.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <semaphore>
#include <utility>
#include <vector>

namespace {

// Client area and margins of the form as laid out at 426 x 484; the list
// keeps its distance to all four sides when the window is resized.
constexpr int FormWidth = 426;
constexpr int FormHeight = 484;
constexpr int ListLeft = 8;
constexpr int ListTop = 62;
constexpr int ListRightMargin = FormWidth - (8 + 410);
// Under the list, the status line, one line of text above the bottom edge.
constexpr int StatusHeight = 17;
constexpr int StatusBottomMargin = 8;
constexpr int ListBottomMargin = StatusBottomMargin + StatusHeight + 4;
// The progress bar fills the line of the "Loop" box to its right, up to
// the room chooser, which keeps to the list's right edge.
constexpr int ProgressLeft = 8 + 97 + 8;
constexpr int ProgressTop = 39;
constexpr int ProgressHeight = 17;
constexpr int RoomWidth = 120;
constexpr int RoomTop = 37;
constexpr int RoomHeight = 21;
// The smallest window keeps the five buttons whole and a few rows of the
// list in view.
constexpr int MinimumWidth = 332 + 75 + 8;
constexpr int MinimumListHeight = 100;
// Most finished sounds taken per turn of the event loop: a list of many
// sounds comes in over several turns, and the window answers in between.
constexpr size_t RowsPerTurn = 200;
constexpr int ProgressInterval = 50;  // ms

// Image 0 of the image list: a small loudspeaker with two sound waves.
// Image 1, for a sound that cannot play: the speaker greyed, crossed out.
QIcon MakeRowIcon(bool Playable) {
  QPixmap Pixmap(16, 16);
  Pixmap.fill(Qt::transparent);
  QPainter P(&Pixmap);
  P.setRenderHint(QPainter::Antialiasing);
  P.setPen(Qt::NoPen);
  P.setBrush(Playable ? QColor(40, 70, 140) : QColor(150, 150, 150));
  const QPointF Cone[] = {{2, 6}, {5, 6}, {9, 2.5}, {9, 13.5}, {5, 10}, {2, 10}};
  P.drawPolygon(Cone, 6);
  if (Playable) {
    QPen Wave(QColor(40, 140, 70), 1.4);
    P.setPen(Wave);
    P.setBrush(Qt::NoBrush);
    P.drawArc(QRectF(7.5, 5, 4, 6), -60 * 16, 120 * 16);
    P.drawArc(QRectF(7.5, 2.5, 7, 11), -60 * 16, 120 * 16);
  } else {
    QPen Cross(QColor(200, 30, 30), 2.0);
    P.setPen(Cross);
    P.drawLine(QPointF(10, 5), QPointF(15, 11));
    P.drawLine(QPointF(15, 5), QPointF(10, 11));
  }
  return QIcon(Pixmap);
}

void ShowExceptionBox(QWidget* Owner, const QString& Message) {
  QMessageBox Box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), Message, QMessageBox::Ok, Owner);
  Box.exec();
}

void ShowNoticeBox(QWidget* Owner, const QString& Message) {
  QMessageBox Box(QMessageBox::Information, QGuiApplication::applicationDisplayName(), Message, QMessageBox::Ok, Owner);
  Box.exec();
}

QStringList ExecuteOpenDialog(QWidget* Owner) {
  // Qt's own dialog on every platform: the same behaviour everywhere, and
  // it never changes the process's current directory.
  QFileDialog Dialog(Owner);
  Dialog.setFileMode(QFileDialog::ExistingFiles);
  Dialog.setAcceptMode(QFileDialog::AcceptOpen);
  Dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  Dialog.setSizeGripEnabled(true);
  if (Dialog.exec() != QDialog::Accepted) return {};
  return Dialog.selectedFiles();
}

// A read-only cell; the table takes it over with setItem.
std::unique_ptr<QTableWidgetItem> NewCell(const QString& Text) {
  auto Item = std::make_unique<QTableWidgetItem>(Text);
  Item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  return Item;
}

// Sound i's cells as RefreshList shows them.
struct TRow {
  QString Name;
  int32_t Length;
  int32_t Instances;
  QString Problem;  // empty when the sound can play
  QString Short;    // the problem in a word or two
  bool Streamed;    // played from its file
};

// The "Length" cell: a sound without samples has no length, and says in a
// word why when it is known.
QString LengthCell(int32_t Milliseconds, const QString& Short) {
  if (Milliseconds >= 0) return FormatLength(Milliseconds);
  return Short.isEmpty() ? QString::fromUtf8("\u2014") : Short;
}

// Why a sound plays from its file.
const char SStreamed[] = "too long to load whole (at most about 50 minutes at 44.1 kHz), it is streamed.";

// A file's name as the status line quotes it.
QString Quoted(const QString& Name) { return QString::fromUtf8("\u201C%1\u201D").arg(Name); }

}  // namespace

QString FormatLength(int32_t Milliseconds) {
  const int64_t Seconds = (std::max<int64_t>(0, Milliseconds) + 500) / 1000;
  const auto Two = [](int64_t V) { return QString::number(V).rightJustified(2, QLatin1Char('0')); };
  if (Seconds < 3600) return QString::number(Seconds / 60) + ":" + Two(Seconds % 60);
  return QString::number(Seconds / 3600) + ":" + Two(Seconds / 60 % 60) + ":" + Two(Seconds % 60);
}

QString FormatSeconds(int32_t Milliseconds, const QLocale& Locale) {
  // Hundredths of a second, rounded half away from zero from the exact
  // millisecond count, so that 1005 ms shows 1.01 as a decimal rounding does.
  const int64_t Ms = Milliseconds;
  const int64_t Magnitude = Ms < 0 ? -Ms : Ms;
  const int64_t Hundredths = (Magnitude + 5) / 10;
  QString Text;
  if (Ms < 0 && Hundredths != 0) Text += Locale.negativeSign();
  Text += QString::number(Hundredths / 100);
  Text += Locale.decimalPoint();
  const int64_t Fraction = Hundredths % 100;
  if (Fraction < 10) Text += QLatin1Char('0');
  Text += QString::number(Fraction);
  Text += QLatin1String(" s");
  return Text;
}

TForm1::TForm1(QWidget* Parent)
    : QWidget(Parent),
      OpenDialog1Execute(&ExecuteOpenDialog),
      ShowException(&ShowExceptionBox),
      ShowNotice(&ShowNoticeBox) {
  BuildForm();
  Guarded([this] { FormCreate(); });
}

TForm1::~TForm1() { FormDestroy(); }

void TForm1::BuildForm() {
  BuildWindow();
  BuildButtons();
  BuildProgress();
  BuildNotice();
  BuildStatus();
  BuildList();
  setMinimumSize(MinimumWidth, ListTop + MinimumListHeight + ListBottomMargin);
  BindControls();
}

void TForm1::BuildWindow() {
  setObjectName("Form1");
  setWindowTitle("Form1");
  QFont Font("Tahoma");
  Font.setPixelSize(11);
  setFont(Font);
  QPalette Palette = palette();
  Palette.setColor(QPalette::Window, Palette.color(QPalette::Button));
  setPalette(Palette);
  setAutoFillBackground(true);
  resize(FormWidth, FormHeight);
  if (const QScreen* Screen = QGuiApplication::primaryScreen()) {
    const QRect Area = Screen->availableGeometry();
    move(Area.center() - QPoint(FormWidth / 2, FormHeight / 2));
  }
}

void TForm1::BuildButtons() {
  auto MakeButton = [this](const char* Name, const char* Caption, int Left) {
    auto* B = new QPushButton(Caption, this);
    B->setObjectName(Name);
    B->setGeometry(Left, 8, 75, 25);
    return B;
  };
  Button2 = MakeButton("Button2", "Load...", 8);
  Button1 = MakeButton("Button1", "Save list", 89);
  Button3 = MakeButton("Button3", "Load list", 170);
  Button4 = MakeButton("Button4", "Clear list", 251);
  Button5 = MakeButton("Button5", "Stop", 332);
  Button5->setToolTip("Stops the selected rows (Space); Enter plays them");

  CheckBox1 = new QCheckBox("Loop", this);
  CheckBox1->setObjectName("CheckBox1");
  CheckBox1->setGeometry(8, 39, 97, 17);
  CheckBox1->setChecked(false);

  // The room preset of the selected rows; each row's "Room" box is the
  // check in its name cell. Clicked, not tabbed to: the form's tab order
  // stays.
  ComboBox1 = new QComboBox(this);
  ComboBox1->setObjectName("ComboBox1");
  ComboBox1->setFocusPolicy(Qt::ClickFocus);
  ComboBox1->setToolTip(
      "Room preset of the selected rows: while a row's box in its name cell is ticked, its new "
      "instances play in this room (mono sounds only)");
  for (int32_t i = 0; i < Qv3DReverbPresetCount(); ++i)
    ComboBox1->addItem(QString::fromUtf8(Qv3DReverbPresetAt(i).Name));
  ComboBox1->setEnabled(false);  // until a row is current
}

void TForm1::BuildProgress() {
  Progress = new QProgressBar(this);
  Progress->setObjectName("Progress");
  Progress->setRange(0, 1000);
  Progress->setTextVisible(true);
  Progress->hide();
  ProgressTimer_ = new QTimer(this);
  ProgressTimer_->setInterval(ProgressInterval);
  connect(ProgressTimer_, &QTimer::timeout, this, [this] { UpdateBusy(); });
}

void TForm1::BuildNotice() {
  Notice = new QLabel(this);
  Notice->setObjectName("Notice");
  Notice->setWordWrap(true);
  Notice->setTextFormat(Qt::PlainText);
  Notice->setFrameShape(QFrame::StyledPanel);
  Notice->setMargin(4);
  Notice->setAutoFillBackground(true);
  QPalette NoticePalette = Notice->palette();
  NoticePalette.setColor(QPalette::Window, QColor(255, 244, 206));
  NoticePalette.setColor(QPalette::WindowText, QColor(60, 40, 0));
  Notice->setPalette(NoticePalette);
  Notice->hide();
}

void TForm1::BuildStatus() {
  Status = new QLabel(this);
  Status->setObjectName("Status");
  Status->setTextFormat(Qt::PlainText);
  // One line: a long message is cut at the edge, and its whole text is in
  // the tooltip.
  Status->setWordWrap(false);
  Status->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

void TForm1::SetStatus(const QString& Text) {
  Status->setText(Text);
  Status->setToolTip(Text);
}

void TForm1::BuildList() {
  ImageList1 = MakeRowIcon(true);
  ImageList1Unplayable = MakeRowIcon(false);

  ListView1 = new QTableWidget(0, 3, this);
  ListView1->setObjectName("ListView1");
  ListView1->setGeometry(ListLeft, ListTop, 410, 414);
  ListView1->setHorizontalHeaderLabels({"Name", "Length", "Instances"});
  ListView1->setColumnWidth(0, 200);
  ListView1->setColumnWidth(1, 75);
  ListView1->setColumnWidth(2, 100);
  // Long names get the room a wider window gives.
  ListView1->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  ListView1->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  ListView1->horizontalHeader()->setHighlightSections(false);
  ListView1->horizontalHeader()->setStretchLastSection(false);
  ListView1->verticalHeader()->setVisible(false);
  ListView1->verticalHeader()->setDefaultSectionSize(17);
  ListView1->verticalHeader()->setMinimumSectionSize(17);
  ListView1->setShowGrid(true);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ListView1->setIconSize(QSize(16, 16));
  ListView1->setWordWrap(false);
  ListView1->viewport()->installEventFilter(this);
  ListView1->installEventFilter(this);
}

void TForm1::BindControls() {
  setTabOrder(Button2, Button1);
  setTabOrder(Button1, Button3);
  setTabOrder(Button3, ListView1);
  setTabOrder(ListView1, Button4);
  setTabOrder(Button4, Button5);
  setTabOrder(Button5, CheckBox1);

  connect(Button2, &QPushButton::clicked, this, [this] { Guarded([this] { Button2Click(); }); });
  connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { Guarded([this] { Button3Click(); }); });
  connect(Button4, &QPushButton::clicked, this, [this] { Guarded([this] { Button4Click(); }); });
  connect(Button5, &QPushButton::clicked, this, [this] { Guarded([this] { Button5Click(); }); });
  connect(CheckBox1, &QCheckBox::toggled, this, [this](bool Checked) { LoopChecked_.store(Checked); });
  connect(ListView1, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* Item) {
    if (Item->column() != 0 || !List || Item->row() >= List->Count()) return;
    Rooms_[List->Items(Item->row())].On = Item->checkState() == Qt::Checked;
  });
  connect(ComboBox1, &QComboBox::currentIndexChanged, this, [this](int Index) {
    if (!List || Index < 0) return;
    std::vector<int> Rows = SelectedRows();
    if (Rows.empty()) Rows.push_back(ListView1->currentRow());  // the row it shows
    for (const int Row : Rows)
      if (Row >= 0 && Row < List->Count()) Rooms_[List->Items(Row)].Preset = Index;
  });
  connect(ListView1, &QTableWidget::currentCellChanged, this, [this] { ShowRoomPreset(); });
}

void TForm1::ShowRoomPreset() {
  const int Row = ListView1->currentRow();
  const bool Current = List && Row >= 0 && Row < List->Count();
  ComboBox1->setEnabled(Current && NoOutput.isEmpty());
  const QSignalBlocker Quiet(ComboBox1);  // showing the row's preset is no choice of the user's
  ComboBox1->setCurrentIndex(RoomPreset(Row));
}

template <class F>
void TForm1::Guarded(F&& Handler) {
  QString Message;
  try {
    std::forward<F>(Handler)();
    return;
  } catch (const std::exception& E) {
    Message = QString::fromUtf8(E.what());
  } catch (...) {
    Message = "Unknown exception";
  }
  if (ShowException) ShowException(this, Message);
}

void TForm1::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  LayoutForm();
}

void TForm1::LayoutForm() {
  const int Width = std::max(0, width() - ListLeft - ListRightMargin);
  int Top = ListTop;
  if (!Notice->isHidden()) {
    const int Height = Notice->heightForWidth(Width);
    Notice->setGeometry(ListLeft, ListTop, Width, Height);
    Top += Height + 6;
  }
  ListView1->setGeometry(ListLeft, Top, Width, std::max(0, height() - Top - ListBottomMargin));
  Status->setGeometry(ListLeft, height() - StatusBottomMargin - StatusHeight, Width, StatusHeight);
  const int RoomLeft = std::max(ProgressLeft, width() - ListRightMargin - RoomWidth);
  ComboBox1->setGeometry(RoomLeft, RoomTop, RoomWidth, RoomHeight);
  Progress->setGeometry(ProgressLeft, ProgressTop, std::max(0, RoomLeft - 8 - ProgressLeft), ProgressHeight);
}

bool TForm1::eventFilter(QObject* Watched, QEvent* Event) {
  // A double click anywhere in the list plays the selected row, as the
  // list's own double-click event does; the view still handles it after.
  if (Watched == ListView1->viewport() && Event->type() == QEvent::MouseButtonDblClick)
    Guarded([this] { ListBox1DblClick(); });
  // Enter and Space act on the rows instead of moving or selecting.
  if (Watched == ListView1 && Event->type() == QEvent::KeyPress) {
    bool Handled = false;
    const int Key = static_cast<QKeyEvent*>(Event)->key();
    Guarded([&] { Handled = ListView1KeyPress(Key); });
    if (Handled) return true;
  }
  return QWidget::eventFilter(Watched, Event);
}

void TForm1::FormCreate() {
  // Memory still allocated at the end is reported by the address-sanitizer
  // build's leak check; an ordinary build has no such report.
  Audio = std::make_unique<TQvAudio>();
  const bool Driver = Audio->SetupDriver();
  Audio3D = std::make_unique<TQv3DAudio>(Audio.get(), 6, 44100, 16, -1);
  if (!Driver)
    NoOutput = QString::fromStdString(Audio->LastError().empty() ? SQvNoDeviceFound : Audio->LastError());
  else if (!Audio3D->Setup())
    NoOutput = QString::fromUtf8(SQvStreamDriverFailed);
  // Without an output the list still loads and saves its sounds; they only
  // cannot play.
  List = std::make_unique<TQvCuebank>(Audio3D.get());
  Loader = std::make_unique<TSoundLoader>(Audio3D.get(), [this] { PostLoaderReady(); });
  if (!NoOutput.isEmpty()) {
    // A failure the user is told of, with what cannot work disabled.
    Notice->setText("No sound can be played: " + NoOutput);
    Notice->show();
    Button2->setEnabled(false);
    CheckBox1->setEnabled(false);
    const int Width = MinimumWidth - ListLeft - ListRightMargin;
    setMinimumHeight(ListTop + Notice->heightForWidth(Width) + 6 + MinimumListHeight + ListBottomMargin);
    LayoutForm();
  }
}

void TForm1::FormDestroy() {
  Closing_.store(true);
  // The loader stops at its next read; what it made and nobody took is
  // freed with it, before the scene it went into.
  Loader.reset();
  // Freeing the sounds frees their emitters, which takes their pending end
  // calls along; a call already running may still be inside
  // EmitterFinished, so the scene stays until the sync manager has run
  // past it.
  Streams_.clear();
  List.reset();
  SyncMgrFlush();
  Audio3D.reset();
  Audio.reset();
}

bool TForm1::Loading() const { return Loader && Loader->Busy(); }

void TForm1::Button2Click() {
  if (!List || !Loader || !NoOutput.isEmpty()) return;
  const QStringList Files = OpenDialog1Execute ? OpenDialog1Execute(this) : QStringList();
  std::vector<std::pair<std::string, std::string>> Batch;
  Batch.reserve(static_cast<size_t>(Files.size()));
  for (const QString& Path : Files)
    Batch.emplace_back(QFile::encodeName(Path).toStdString(), QFileInfo(Path).fileName().toStdString());
  // Decoded on the loader's thread; each row appears when its sound is
  // ready, in the dialog's order.
  if (!Loading()) FailedInLoad_ = 0;
  Loader->AddFiles(Batch);
  UpdateBusy();
}

void TForm1::Button1Click() {
  if (!List || !Loader) return;
  // The list as it is now, sharing the sounds' samples: written beside
  // the window, which goes on meanwhile, whatever the list does next.
  int64_t Bytes = 0;
  for (int32_t i = 0; i < List->Count(); ++i)
    if (const auto& Samples = List->Items(i)->Samples) Bytes += Samples->Size();
  Loader->AddSave(ListFileName, List->SaveToNode(), Bytes, List->Count());
  UpdateBusy();
}

void TForm1::Button3Click() {
  if (!List || !Loader) return;
  // What is still loading is given up; the stored sounds are appended as
  // they are read.
  Loader->Cancel();
  Loader->AddList(ListFileName);
  UpdateBusy();
}

void TForm1::Button4Click() {
  if (!List) return;
  if (Loader) Loader->Cancel();
  // A stream takes its sound and emitters out of the scene as it goes.
  Streams_.clear();
  List->Clear();
  Problems_.clear();
  Rooms_.clear();
  RefreshList();
  UpdateBusy();
}

void TForm1::PostLoaderReady() {
  if (!ReadyPosted_.exchange(true)) QMetaObject::invokeMethod(this, "LoaderReady", Qt::QueuedConnection);
}

void TForm1::LoaderReady() {
  ReadyPosted_.store(false);
  if (Closing_.load() || !Loader || !List) return;
  std::vector<TLoadedSound> Taken = Loader->Take(RowsPerTurn);
  const int32_t First = List->Count();
  QStringList Errors, Failed;
  for (TLoadedSound& R : Taken) {
    if (R.Sound) {
      R.Sound->OwnerList = List.get();
      List->Add(R.Sound.get());
      const TQvStaticSound* Sound = R.Sound.release();
      if (R.Stream) {
        Streams_[Sound] = std::move(R.Stream);
        SetStatus(Quoted(QString::fromStdString(Sound->Name)) + " plays from its file: " + SStreamed);
      }
      if (!R.Problem.empty()) {
        Problems_[Sound] = {QString::fromStdString(R.Problem), QString::fromStdString(R.Short)};
        Failed << Quoted(QString::fromStdString(Sound->Name)) +
                      " cannot be played: " + QString::fromStdString(R.Problem);
      }
    }
    if (!R.Done.empty()) SetStatus(QString::fromStdString(R.Done));
    if (!R.Error.empty()) Errors << QString::fromStdString(R.Error);
  }
  WriteRows(First);
  // Every failed file is told as it is added; several of one "Load..."
  // leave the last in view, with how many there were so far (each row
  // keeps its own).
  FailedInLoad_ += static_cast<int32_t>(Failed.size());
  if (!Failed.isEmpty() && FailedInLoad_ == 1) SetStatus(Failed.last());
  if (!Failed.isEmpty() && FailedInLoad_ > 1)
    SetStatus(
        QString("%1 files cannot be played (see their rows); the last: %2").arg(FailedInLoad_).arg(Failed.last()));
  if (!Errors.isEmpty()) SetStatus(Errors.last());
  // More may wait than one turn takes.
  if (Taken.size() == RowsPerTurn) PostLoaderReady();
  UpdateBusy();
  // Reported once the rows are in place; the report's own event loop may
  // run the next turn.
  for (const QString& Message : Errors)
    if (ShowException) ShowException(this, Message);
}

void TForm1::UpdateBusy() {
  if (Loading()) {
    setCursor(Qt::BusyCursor);
    UpdateProgress();
    Progress->show();
    if (!ProgressTimer_->isActive()) ProgressTimer_->start();
  } else {
    unsetCursor();
    Progress->hide();
    ProgressTimer_->stop();
  }
}

void TForm1::UpdateProgress() {
  const TLoadProgress P = Loader->Progress();
  const double Done = P.TasksTotal > 0 ? (P.TasksDone + P.Fraction) / P.TasksTotal : 0.0;
  Progress->setValue(static_cast<int>(std::clamp(Done, 0.0, 1.0) * 1000));
  QString Text = P.Saving ? "Saving" : "Loading";
  if (!P.Current.empty()) Text += " " + QFileInfo(QString::fromStdString(P.Current)).fileName();
  if (P.TasksTotal > 1) Text += QString(" (%1 of %2)").arg(std::min(P.TasksDone + 1, P.TasksTotal)).arg(P.TasksTotal);
  Progress->setFormat(Text + " %p%");
}

QString TForm1::Problem(int32_t Index) const {
  if (!List || Index < 0 || Index >= List->Count()) return {};
  const TQvStaticSound* Sound = List->Items(Index);
  if (Sound->Sound3D != nullptr || StreamOf(Index) != nullptr) return {};
  const auto Found = Problems_.find(Sound);
  if (Found != Problems_.end()) return Found->second.Reason;
  return NoOutput.isEmpty() ? QString("This sound has no samples.") : NoOutput;
}

QString TForm1::ProblemShort(int32_t Index) const {
  if (Problem(Index).isEmpty()) return {};
  const auto Found = Problems_.find(List->Items(Index));
  if (Found != Problems_.end() && !Found->second.Short.isEmpty()) return Found->second.Short;
  return NoOutput.isEmpty() ? QString("no samples") : QString("no output");
}

void TForm1::RefreshList() {
  ListView1->setRowCount(0);
  WriteRows(0);
  ShowRoomPreset();
}

void TForm1::WriteRows(int32_t First) {
  if (!List || First >= List->Count()) return;
  std::vector<TRow> Rows;
  Rows.reserve(static_cast<size_t>(List->Count() - First));
  for (int32_t i = First; i < List->Count(); ++i) {
    TQvStaticSound* Sound = List->Items(i);
    int32_t Length = Sound->GetLength();
    const TQvStreamedSound* Stream = StreamOf(i);
    if (Stream != nullptr && Stream->LengthFrames >= 0)
      Length = static_cast<int32_t>(
          std::min<int64_t>(INT32_MAX, Stream->LengthFrames * 1000 / std::max<uint32_t>(1, Stream->Format.Frequency)));
    Rows.push_back({QString::fromStdString(Sound->Name), Length, 0, Problem(i), ProblemShort(i), Stream != nullptr});
  }
  {
    // Emitters come and go on the sync manager's thread under this lock.
    TQv3DAudioLockScope Scene(*Audio3D);
    for (int32_t i = First; i < List->Count(); ++i) {
      const TQvStreamedSound* Stream = StreamOf(i);
      const TQv3DCustomSound* S =
          Stream ? static_cast<const TQv3DCustomSound*>(Stream->Sound3D) : List->Items(i)->Sound3D;
      if (S != nullptr) Rows[static_cast<size_t>(i - First)].Instances = Playing(*S);
    }
  }
  const QLocale Locale = QLocale::system();
  ListView1->setRowCount(static_cast<int>(First + Rows.size()));
  for (size_t i = 0; i < Rows.size(); ++i) {
    const int Row = First + static_cast<int>(i);
    const TRow& R = Rows[i];
    std::unique_ptr<QTableWidgetItem> Cells[] = {NewCell(R.Name), NewCell(LengthCell(R.Length, R.Short)),
                                                 NewCell(QString::number(R.Instances))};
    Cells[0]->setIcon(R.Problem.isEmpty() ? ImageList1 : ImageList1Unplayable);
    // The row's "Room" box, set before the table has the cell: a rebuilt
    // row is no change of the user's.
    Cells[0]->setFlags(Cells[0]->flags() | Qt::ItemIsUserCheckable);
    Cells[0]->setCheckState(RoomChecked(Row) ? Qt::Checked : Qt::Unchecked);
    if (R.Length >= 0) Cells[1]->setToolTip(FormatSeconds(R.Length, Locale));
    if (R.Streamed) Cells[1]->setToolTip(FormatSeconds(R.Length, Locale) + ", played from its file: " + SStreamed);
    for (int c = 0; c < 3; ++c) {
      if (!R.Problem.isEmpty()) Cells[c]->setToolTip(R.Problem);
      ListView1->setItem(Row, c, Cells[c].release());
    }
  }
}

bool TForm1::RoomChecked(int Row) const {
  if (!List || Row < 0 || Row >= List->Count()) return false;
  const auto Room = Rooms_.find(List->Items(Row));
  return Room != Rooms_.end() && Room->second.On;
}

int TForm1::RoomPreset(int Row) const {
  if (!List || Row < 0 || Row >= List->Count()) return 0;
  const auto Room = Rooms_.find(List->Items(Row));
  return Room != Rooms_.end() ? Room->second.Preset : 0;
}

TQv3DEffectSlot* TForm1::RoomSlot(int Preset) {
  if (RoomSlots_.empty()) RoomSlots_.assign(static_cast<size_t>(Qv3DReverbPresetCount()), nullptr);
  TQv3DEffectSlot*& Slot = RoomSlots_[static_cast<size_t>(Preset)];
  if (Slot == nullptr) {
    // Made before the lock, so the audio thread never waits for its buffers.
    TQv3DEffectSlots& Slots = *Audio3D->Renderer->Effects;
    std::unique_ptr<TQv3DEffectSlot> Made = Slots.Make(Qv3DReverbPresetAt(Preset).Params);
    const TQv3DAudioLockScope Scene(*Audio3D);
    Slot = Slots.Adopt(std::move(Made));
  }
  return Slot;
}

TQv3DEffectSlot* TForm1::RoomOfNewInstance(int Row, const TQv3DCustomSound* Sound3D) {
  if (!RoomChecked(Row) || Sound3D == nullptr || !Audio3D || !Audio3D->Renderer) return nullptr;
  // A send takes a positioned voice's mono signal; a sound of more
  // channels plays straight to the speakers, where no room reaches it.
  if (Sound3D->Parameters.Channels != 1) {
    SetStatus(Quoted(QString::fromStdString(List->Items(Row)->Name)) +
              " plays without its room: only mono sounds are placed in a room.");
    return nullptr;
  }
  return RoomSlot(RoomPreset(Row));
}

void TForm1::ListBox1DblClick() { PlayRows(SelectedRows()); }

void TForm1::Button5Click() { StopRows(SelectedRows()); }

bool TForm1::ListView1KeyPress(int Key) {
  if (Key == Qt::Key_Return || Key == Qt::Key_Enter) {
    PlayRows(SelectedRows());
    return true;
  }
  if (Key == Qt::Key_Space) {
    StopRows(SelectedRows());
    return true;
  }
  return false;
}

std::vector<int> TForm1::SelectedRows() const {
  std::vector<int> Rows;
  for (const QModelIndex& Index : ListView1->selectionModel()->selectedRows()) Rows.push_back(Index.row());
  std::sort(Rows.begin(), Rows.end());
  return Rows;
}

bool TForm1::PlayRow(int Row) {
  if (TQvStreamedSound* Stream = StreamOf(Row)) {
    // A stream has one place in its file: it starts from the beginning
    // when nothing plays it, and another start while it plays adds nothing.
    bool Idle;
    {
      TQv3DAudioLockScope Scene(*Audio3D);
      Idle = Playing(*Stream->Sound3D) == 0;
    }
    Stream->SetLoop(LoopChecked_.load());
    if (!Idle) return true;
    TQv3DEffectSlot* Room = RoomOfNewInstance(Row, Stream->Sound3D);
    // Decodes its first moments here, taking the stream's lock before the
    // renderer's.
    if (!Stream->Seek(0, LoopChecked_.load())) {
      SetStatus(Quoted(QString::fromStdString(List->Items(Row)->Name)) +
                " cannot be streamed: " + QString::fromStdString(Stream->Failure()));
      return true;
    }
    TQv3DAudioLockScope Scene(*Audio3D);
    auto Emitter = std::make_unique<TQv3DStreamEmitter>(Stream->Sound3D);
    Emitter->NotifyRepeats = false;  // told once the stream is over
    Emitter->OnEnd = MakeMethod<&TForm1::EmitterFinished>(this);
    if (Room != nullptr) Emitter->Sends.Set(Room, 1.0f, 1.0f, 1.0f);
    (void)Emitter.release();
    return true;
  }
  TQv3DStaticSound* Snd = List->Items(Row)->Sound3D;
  if (Snd == nullptr) return false;
  TQv3DEffectSlot* Room = RoomOfNewInstance(Row, Snd);
  TQv3DAudioLockScope Scene(*Audio3D);
  // The emitter belongs to the sound's emitter list from its creation on.
  auto Emitter = std::make_unique<TQv3DStaticEmitter>(Snd);
  Emitter->OnEnd = MakeMethod<&TForm1::EmitterFinished>(this);
  if (Room != nullptr) Emitter->Sends.Set(Room, 1.0f, 1.0f, 1.0f);
  (void)Emitter.release();
  Snd->SetLoop(LoopChecked_.load());
  return true;
}

void TForm1::PlayRows(const std::vector<int>& Rows) {
  if (!List) return;
  QStringList Unplayable;
  for (const int Row : Rows) {
    if (Row < 0 || Row >= List->Count()) continue;
    if (!PlayRow(Row)) {
      Unplayable << QString("%1 cannot be played. %2")
                        .arg(Quoted(QString::fromStdString(List->Items(Row)->Name)), Problem(Row));
      continue;
    }
    const TQvStreamedSound* Stream = StreamOf(Row);
    UpdateInstances(Stream ? static_cast<const TQv3DCustomSound*>(Stream->Sound3D) : List->Items(Row)->Sound3D);
  }
  if (Unplayable.isEmpty()) return;
  SetStatus(Unplayable.last());
  // Asked for one row alone, the user is told at once.
  if (Rows.size() == 1 && ShowNotice) ShowNotice(this, Unplayable.first());
}

TQvStreamedSound* TForm1::StreamOf(int32_t Index) const {
  if (!List || Index < 0 || Index >= List->Count()) return nullptr;
  const auto Found = Streams_.find(List->Items(Index));
  return Found != Streams_.end() ? Found->second.get() : nullptr;
}

void TForm1::StopRows(const std::vector<int>& Rows) {
  if (!List || !Audio3D) return;
  std::vector<const TQv3DCustomSound*> Stopped;
  {
    TQv3DAudioLockScope Scene(*Audio3D);
    for (const int Row : Rows) {
      if (Row < 0 || Row >= List->Count()) continue;
      const TQvStreamedSound* Stream = StreamOf(Row);
      TQv3DCustomSound* Snd = Stream ? static_cast<TQv3DCustomSound*>(Stream->Sound3D) : List->Items(Row)->Sound3D;
      if (Snd == nullptr) continue;
      // Each leaves the sound's emitters, and its pending end call with it.
      // Each fades out over the next pass rather than stopping with a
      // click, and is freed on the sync manager's thread once silent.
      for (int32_t e = 0; e < Snd->Emitters->Count(); ++e) {
        TQv3DCustomEmitter* Emitter = Snd->Emitters->Items(e);
        if (!Emitter->Fading()) Emitter->FadeOut(MakeMethod<&TForm1::EmitterFaded>(this));
      }
      Stopped.push_back(Snd);
    }
  }
  for (const TQv3DCustomSound* S : Stopped) UpdateInstances(S);
}

int32_t TForm1::Playing(const TQv3DCustomSound& Sound) {
  int32_t N = 0;
  for (int32_t e = 0; e < Sound.Emitters->Count(); ++e) N += Sound.Emitters->Items(e)->Fading() ? 0 : 1;
  return N;
}

void TForm1::EmitterFaded(TQv3DCustomEmitter* Emitter) {
  // Sync manager's thread; takes the renderer's lock. A stopped instance
  // was counted off when it was stopped: here it only leaves the scene.
  if (Closing_.load() || !Audio3D || !Audio3D->Renderer) return;
  TQv3DAudioLockScope Scene(*Audio3D);
  // Cleared with its sound meanwhile (which withdraws this call), or gone.
  if (SyncMgrCallWithdrawn() || !Audio3D->Renderer->HasEmitter(Emitter)) return;
  delete Emitter;  // leaves its sound's emitters
}

void TForm1::EmitterFinished(TQv3DCustomEmitter* Emitter) {
  // Sync manager's thread; takes the renderer's lock.
  if (Closing_.load() || !Audio3D || !Audio3D->Renderer) return;
  const TQv3DCustomSound* Snd = nullptr;
  {
    TQv3DAudioLockScope Scene(*Audio3D);
    // The window's thread may have freed the emitter (with its sound)
    // while this call waited for the lock, and a new instance may have
    // taken its address since: only the emitter this notice is about, still
    // in the scene, is touched.
    if (SyncMgrCallWithdrawn() || !Audio3D->Renderer->HasEmitter(Emitter)) return;
    if (auto* Streamed = dynamic_cast<TQv3DStreamEmitter*>(Emitter)) {
      // Told only once its stream is over.
      Snd = Streamed->StreamSound();
      delete Streamed;
    } else {
      auto* Static = static_cast<TQv3DStaticEmitter*>(Emitter);
      Snd = Static->StaticSound();
      if (!LoopChecked_.load() || !Static->StaticSound()->Loop)
        delete Static;  // leaves Snd's emitters, drops its pending calls
    }
  }
  // The rows are the window's: it looks the sound up and counts there. The
  // sound goes over under a lock of ours, and the queued call carries nothing.
  bool First;
  {
    std::lock_guard<std::mutex> Guard(NotedLock_);
    First = Noted_.empty();
    if (std::find(Noted_.begin(), Noted_.end(), Snd) == Noted_.end()) Noted_.push_back(Snd);
  }
  if (First) QMetaObject::invokeMethod(this, "ApplyNotedInstances", Qt::QueuedConnection);
}

void TForm1::ApplyNotedInstances() {
  std::vector<const TQv3DCustomSound*> Sounds;
  {
    std::lock_guard<std::mutex> Guard(NotedLock_);
    Sounds.swap(Noted_);
  }
  for (const TQv3DCustomSound* S : Sounds) UpdateInstances(S);
}

void TForm1::UpdateInstances(const TQv3DCustomSound* Sound3D) {
  if (!List || !Audio3D) return;
  TQv3DAudioLockScope Scene(*Audio3D);
  // Only sounds still in the list are looked at, so a sound freed since
  // the notice was sent is never reached through the stale address.
  for (int32_t i = 0; i < List->Count() && i < ListView1->rowCount(); ++i) {
    const TQvStreamedSound* Stream = StreamOf(i);
    const TQv3DCustomSound* S =
        Stream ? static_cast<const TQv3DCustomSound*>(Stream->Sound3D) : List->Items(i)->Sound3D;
    if (S == nullptr || S != Sound3D) continue;
    if (QTableWidgetItem* Cell = ListView1->item(i, 2)) Cell->setText(QString::number(Playing(*S)));
  }
}
