#include "Main.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QHeaderView>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTableWidget>

#include "foundation/QvSyncUtils.h"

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
constexpr int ListBottomMargin = FormHeight - (62 + 414);

// Image 0 of the image list: a small loudspeaker with two sound waves.
QIcon MakeRowIcon() {
  QPixmap Pixmap(16, 16);
  Pixmap.fill(Qt::transparent);
  QPainter P(&Pixmap);
  P.setRenderHint(QPainter::Antialiasing);
  P.setPen(Qt::NoPen);
  P.setBrush(QColor(40, 70, 140));
  const QPointF Cone[] = {{2, 6}, {5, 6}, {9, 2.5}, {9, 13.5}, {5, 10}, {2, 10}};
  P.drawPolygon(Cone, 6);
  QPen Wave(QColor(40, 140, 70), 1.4);
  P.setPen(Wave);
  P.setBrush(Qt::NoBrush);
  P.drawArc(QRectF(7.5, 5, 4, 6), -60 * 16, 120 * 16);
  P.drawArc(QRectF(7.5, 2.5, 7, 11), -60 * 16, 120 * 16);
  return QIcon(Pixmap);
}

void ShowExceptionBox(QWidget* Owner, const QString& Message) {
  QMessageBox Box(QMessageBox::Critical, QGuiApplication::applicationDisplayName(), Message, QMessageBox::Ok, Owner);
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
};

}  // namespace

QString FormatLength(int32_t Milliseconds, const QLocale& Locale) {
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
  Text += QLatin1Char('s');
  return Text;
}

TForm1::TForm1(QWidget* Parent)
    : QWidget(Parent), OpenDialog1Execute(&ExecuteOpenDialog), ShowException(&ShowExceptionBox) {
  BuildForm();
  Guarded([this] { FormCreate(); });
}

TForm1::~TForm1() { FormDestroy(); }

void TForm1::BuildForm() {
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

  CheckBox1 = new QCheckBox("Loop", this);
  CheckBox1->setObjectName("CheckBox1");
  CheckBox1->setGeometry(8, 39, 97, 17);
  CheckBox1->setChecked(false);

  ImageList1 = MakeRowIcon();

  ListView1 = new QTableWidget(0, 3, this);
  ListView1->setObjectName("ListView1");
  ListView1->setGeometry(ListLeft, ListTop, 410, 414);
  ListView1->setHorizontalHeaderLabels({"Name", "Length", "Instances"});
  ListView1->setColumnWidth(0, 200);
  ListView1->setColumnWidth(1, 75);
  ListView1->setColumnWidth(2, 100);
  ListView1->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  ListView1->horizontalHeader()->setHighlightSections(false);
  ListView1->horizontalHeader()->setStretchLastSection(false);
  ListView1->verticalHeader()->setVisible(false);
  ListView1->verticalHeader()->setDefaultSectionSize(17);
  ListView1->verticalHeader()->setMinimumSectionSize(17);
  ListView1->setShowGrid(true);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
  ListView1->setIconSize(QSize(16, 16));
  ListView1->setWordWrap(false);
  ListView1->viewport()->installEventFilter(this);

  setTabOrder(Button2, Button1);
  setTabOrder(Button1, Button3);
  setTabOrder(Button3, ListView1);
  setTabOrder(ListView1, Button4);
  setTabOrder(Button4, CheckBox1);

  connect(Button2, &QPushButton::clicked, this, [this] { Guarded([this] { Button2Click(); }); });
  connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { Guarded([this] { Button3Click(); }); });
  connect(Button4, &QPushButton::clicked, this, [this] { Guarded([this] { Button4Click(); }); });
  connect(CheckBox1, &QCheckBox::toggled, this, [this](bool Checked) { LoopChecked_.store(Checked); });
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
  ListView1->setGeometry(ListLeft, ListTop, std::max(0, width() - ListLeft - ListRightMargin),
                         std::max(0, height() - ListTop - ListBottomMargin));
}

bool TForm1::eventFilter(QObject* Watched, QEvent* Event) {
  // A double click anywhere in the list plays the selected row, as the
  // list's own double-click event does; the view still handles it after.
  if (Watched == ListView1->viewport() && Event->type() == QEvent::MouseButtonDblClick)
    Guarded([this] { ListBox1DblClick(); });
  return QWidget::eventFilter(Watched, Event);
}

void TForm1::FormCreate() {
  // Memory still allocated at the end is reported by the address-sanitizer
  // build's leak check; an ordinary build has no such report.
  Audio = std::make_unique<TQvAudio>();
  // A failed set-up is no error for the user: the list just stays empty.
  if (!Audio->SetupDriver()) return;
  Audio3D = std::make_unique<TQv3DAudio>(Audio.get(), 6, 44100, 16, -1);
  if (Audio3D->Setup()) List = std::make_unique<TQvCuebank>(Audio3D.get());
}

void TForm1::FormDestroy() {
  Closing_.store(true);
  // Freeing the sounds frees their emitters, which takes their pending end
  // calls along; a call already running may still be inside
  // EmitterFinished, so the scene stays until the sync manager has run
  // past it.
  List.reset();
  SyncMgrFlush();
  Audio3D.reset();
  Audio.reset();
}

void TForm1::Button2Click() {
  if (!List) return;
  const QStringList Files = OpenDialog1Execute ? OpenDialog1Execute(this) : QStringList();
  for (const QString& Path : Files) {
    TQvStaticSound* Sound = List->AddSound(QFileInfo(Path).fileName().toStdString());
    Sound->OpenFile(QFile::encodeName(Path).toStdString());
    // A file no decoder takes stays in the list as an entry without samples.
    (void)Sound->Prepare();
  }
  RefreshList();
}

void TForm1::Button1Click() {
  if (!List) return;
  List->SaveToFile(ListFileName);
}

void TForm1::Button3Click() {
  if (!List) return;
  List->LoadFromFile(ListFileName);
  RefreshList();
}

void TForm1::Button4Click() {
  if (!List) return;
  List->Clear();
  RefreshList();
}

void TForm1::RefreshList() {
  ListView1->setRowCount(0);
  if (!List) return;
  std::vector<TRow> Rows;
  Rows.reserve(static_cast<size_t>(List->Count()));
  for (int32_t i = 0; i < List->Count(); ++i) {
    TQvStaticSound* Sound = List->Items(i);
    Rows.push_back({QString::fromStdString(Sound->Name), Sound->GetLength(), 0});
  }
  {
    // Emitters come and go on the sync manager's thread under this lock.
    TQv3DAudioLockScope Scene(*Audio3D);
    for (int32_t i = 0; i < List->Count(); ++i)
      if (const TQv3DStaticSound* S = List->Items(i)->Sound3D)
        Rows[static_cast<size_t>(i)].Instances = S->Emitters->Count();
  }
  const QLocale Locale = QLocale::system();
  ListView1->setRowCount(static_cast<int>(Rows.size()));
  for (size_t i = 0; i < Rows.size(); ++i) {
    const int Row = static_cast<int>(i);
    auto Caption = NewCell(Rows[i].Name);
    Caption->setIcon(ImageList1);
    ListView1->setItem(Row, 0, Caption.release());
    ListView1->setItem(Row, 1, NewCell(FormatLength(Rows[i].Length, Locale)).release());
    ListView1->setItem(Row, 2, NewCell(QString::number(Rows[i].Instances)).release());
  }
}

void TForm1::ListBox1DblClick() {
  if (!List) return;
  const QList<QTableWidgetItem*> Selected = ListView1->selectedItems();
  if (Selected.isEmpty()) return;
  const int Row = Selected.first()->row();
  if (Row < 0 || Row >= List->Count()) return;
  TQv3DStaticSound* Snd = List->Items(Row)->Sound3D;
  if (Snd == nullptr) return;
  int32_t Instances;
  {
    TQv3DAudioLockScope Scene(*Audio3D);
    // The emitter belongs to the sound's emitter list from its creation on.
    auto Emitter = std::make_unique<TQv3DStaticEmitter>(Snd);
    Emitter->OnEnd = MakeMethod<&TForm1::EmitterFinished>(this);
    (void)Emitter.release();
    Snd->SetLoop(LoopChecked_.load());
    Instances = Snd->Emitters->Count();
  }
  if (QTableWidgetItem* Cell = ListView1->item(Row, 2)) Cell->setText(QString::number(Instances));
}

void TForm1::EmitterFinished(TQv3DCustomEmitter* Emitter) {
  // Sync manager's thread; takes the renderer's lock.
  if (Closing_.load() || !Audio3D || !Audio3D->Renderer) return;
  const TQv3DStaticSound* Snd = nullptr;
  {
    TQv3DAudioLockScope Scene(*Audio3D);
    // The window's thread may have freed the emitter (with its sound)
    // while this call waited for the lock, and a new instance may have
    // taken its address since: only the emitter this notice is about, still
    // in the scene, is touched.
    if (SyncMgrCallWithdrawn() || !Audio3D->Renderer->HasEmitter(Emitter)) return;
    auto* Static = static_cast<TQv3DStaticEmitter*>(Emitter);
    Snd = Static->StaticSound();
    if (!LoopChecked_.load() || !Snd->Loop) delete Static;  // leaves Snd's emitters, drops its pending calls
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
  std::vector<const TQv3DStaticSound*> Sounds;
  {
    std::lock_guard<std::mutex> Guard(NotedLock_);
    Sounds.swap(Noted_);
  }
  for (const TQv3DStaticSound* S : Sounds) UpdateInstances(S);
}

void TForm1::UpdateInstances(const TQv3DStaticSound* Sound3D) {
  if (!List || !Audio3D) return;
  TQv3DAudioLockScope Scene(*Audio3D);
  // Only sounds still in the list are looked at, so a sound freed since
  // the notice was sent is never reached through the stale address.
  for (int32_t i = 0; i < List->Count() && i < ListView1->rowCount(); ++i) {
    const TQv3DStaticSound* S = List->Items(i)->Sound3D;
    if (S == nullptr || S != Sound3D) continue;
    if (QTableWidgetItem* Cell = ListView1->item(i, 2)) Cell->setText(QString::number(S->Emitters->Count()));
  }
}
