/*
 * Shows a practice recording as it moves through its states. FirstRecordingPage::update() reads
 * the controller's state, lets small pure functions decide on the pill, the greeting, the card and
 * the Try Again button, and hands the results to the widgets. The page does not subscribe to the
 * controller, so update() has to be called after a state change. The typing, the pulse and the
 * button's delay run on timers of one scheduler; a handle of 0 means that none is pending, and the
 * destructors cancel what is left because the callbacks capture this.
 */
#include "parly_ui/onboarding/first_recording_views.h"
#include "parly_ui/kit/accessibility.h"
#include "parly_ui/kit/theme.h"

#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "parly_ui/kit/symbols.h"

namespace parly::ui {

using Kind = app::FirstRecordingPracticeState::Kind;

StatusPillLook firstRecordingStatusPill(const app::FirstRecordingPracticeState& state) {
  switch (state.kind) {
    case Kind::listening:
      return {"Listening", QColor(Qt::red), true};
    case Kind::transcribing:
      return {"Transcribing", QColor(255, 149, 0), false};
    case Kind::finalized:
      return {"Got it", QColor(Qt::green), false};
    default:
      // An empty text makes StatusPill hide itself, so the kinds not listed show no pill.
      return {"", QColor(Qt::gray), false};
  }
}

// Warming up and ready share one text, so going from one to the other does not restart the typing
// in setFullText().
std::optional<QString> firstRecordingGreeting(const app::FirstRecordingPracticeState& state) {
  if (state.kind == Kind::warmingUp || state.kind == Kind::ready) return QString("Ready when you are.");
  if (state.kind == Kind::idleNudge) return QString("Are you there?");
  return std::nullopt;
}

bool firstRecordingShowsCard(const app::FirstRecordingPracticeState& state) {
  return state.kind == Kind::listening || state.kind == Kind::transcribing || state.kind == Kind::finalized;
}

bool firstRecordingShowsTryAgain(const app::FirstRecordingPracticeState& state) {
  return state.kind == Kind::error || state.kind == Kind::idleNudge;
}

// The label starts the sentence as it stands: "Hold F5" gives "Hold F5 and say something." A blank
// one falls back to the general text.
QString firstRecordingTagline(const std::optional<QString>& label) {
  if (label && !label->trimmed().isEmpty()) return *label + " and say something.";
  return "Press your shortcut and say something.";
}

QString attributedTranscript(const QString& text, const QColor& earlierWords) {
  const auto trimmed = text.trimmed();
  // Walks back from the end to just after the last space: "one two three" gives 8, so the head is
  // "one two " and the last word "three". A single word gives 0 and leaves the head empty.
  const int cut = [&] {
    int i = trimmed.size();
    while (i > 0 && !trimmed[i - 1].isSpace()) --i;
    return i;
  }();
  // Escaping comes first, or it would turn the added line breaks into visible text. It also keeps
  // a < in the transcript from being read as markup.
  const auto head = trimmed.left(cut).toHtmlEscaped().replace("\n", "<br>");
  const auto last = trimmed.mid(cut).toHtmlEscaped();
  QString html;
  if (!head.isEmpty()) html += "<span style=\"color: " + earlierWords.name() + "\">" + head + "</span>";
  html += "<span style=\"font-weight: 600\">" + last + "</span>";
  return html;
}

TypewriterText::TypewriterText(platform::IScheduler& scheduler, QWidget* parent)
    : QWidget(parent), scheduler_(scheduler) {
  auto f = font();
  f.setPointSizeF(Theme::points(kFontPixelSize));
  f.setWeight(QFont::Normal);
  setFont(f);
  setForegroundRole(QPalette::PlaceholderText);
  setContentsMargins(20, 0, 20, 0);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

TypewriterText::~TypewriterText() {
  if (timer_) scheduler_.cancel(timer_);
}

void TypewriterText::setFullText(const QString& text) {
  // The page sends the same greeting again on repeated updates; without this return the typing
  // would start over each time.
  if (text == full_) return;
  if (timer_) scheduler_.cancel(timer_);
  timer_ = 0;
  full_ = text;
  // A screen reader reads the whole greeting at once; the eye sees it typed out.
  setStatusText(this, text);
  revealed_ = 0;
  updateGeometry();
  update();
  timer_ = scheduler_.schedule(kStep, [this] { step(); });
}

void TypewriterText::step() {
  // The timer has fired, so its handle is cleared before anything else; a later cancel must not
  // name it.
  timer_ = 0;
  if (revealed_ >= full_.size()) return;
  ++revealed_;
  update();
  if (revealed_ < full_.size()) timer_ = scheduler_.schedule(kStep, [this] { step(); });
}

// Measures the whole text rather than the revealed part, so the layout does not shift while
// letters appear.
QSize TypewriterText::sizeHint() const {
  const auto m = contentsMargins();
  return {fontMetrics().horizontalAdvance(full_) + m.left() + m.right(), fontMetrics().height()};
}

QPointF TypewriterText::textOrigin() const {
  // Centred as the whole text would be; the revealed part is drawn from the same start.
  const QRect area = contentsRect();
  const auto metrics = fontMetrics();
  // With 300 pixels of room and a full text 200 wide, drawing starts 50 in. drawText() takes the
  // baseline, hence the ascent added to the top.
  const qreal width = metrics.horizontalAdvance(full_);
  return {area.left() + (area.width() - width) / 2.0,
          area.top() + (area.height() - metrics.height()) / 2.0 + metrics.ascent()};
}

void TypewriterText::paintEvent(QPaintEvent*) {
  if (revealed_ == 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font());
  p.setPen(palette().color(foregroundRole()));
  p.drawText(textOrigin(), text());
}

StageMessage::StageMessage(QWidget* parent)
    : QWidget(parent),
      symbol_(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 28, SymbolWeight::regular, this)),
      text_(new QLabel(this)) {
  symbol_->setTint(QColor(Qt::red));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 0, 20, 0);
  column->setSpacing(12);
  column->addWidget(symbol_, 0, Qt::AlignHCenter);
  auto f = text_->font();
  f.setPointSizeF(Theme::points(14));
  text_->setFont(f);
  text_->setAlignment(Qt::AlignCenter);
  text_->setWordWrap(true);
  column->addWidget(text_);
}

// A blank message is replaced, so the warning symbol does not stand without words.
void StageMessage::setMessage(const QString& message) {
  text_->setText(message.trimmed().isEmpty() ? QString("Something went wrong.") : message);
}

QString StageMessage::text() const {
  return text_->text();
}

TranscriptCard::TranscriptCard(QWidget* parent) : QScrollArea(parent), label_(new QLabel) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setMaximumHeight(120);
  makeKeyboardFriendly(this);
  label_->setWordWrap(true);
  label_->setTextFormat(Qt::RichText);
  label_->setContentsMargins(0, 0, 0, 44);  // the spacer that ends the text
  auto font = label_->font();
  font.setPointSizeF(Theme::points(17));
  label_->setFont(font);
  setWidget(label_);
  setTranscript({});
}

void TranscriptCard::setTranscript(const QString& text) {
  placeholder_ = text.trimmed().isEmpty();
  // The earlier words and the placeholder in the palette's secondary text colour, the last word
  // in its text colour: right on light and dark windows alike.
  const QColor secondary = Theme::secondaryTextColor(palette());
  label_->setText(placeholder_ ? QString("<span style=\"color: %1\">\u2026</span>").arg(secondary.name())
                               : attributedTranscript(text, secondary));
  // Size first, scroll second: the scroll bar's maximum follows the label's height, and the old
  // maximum could stop short of the newest words.
  label_->adjustSize();
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

QString TranscriptCard::shownText() const {
  return label_->text();
}

void TranscriptCard::paintEvent(QPaintEvent* event) {
  QScrollArea::paintEvent(event);
  QPainter painter(viewport());
  const auto bg = palette().color(QPalette::Window);
  auto clear = bg;
  clear.setAlpha(0);
  QLinearGradient top(0, 0, 0, 24);
  top.setColorAt(0, bg);
  top.setColorAt(1, clear);
  painter.fillRect(QRect(0, 0, viewport()->width(), 24), top);
  const int h = viewport()->height();
  QLinearGradient bottom(0, h - 24, 0, h);
  bottom.setColorAt(0, clear);
  bottom.setColorAt(1, bg);
  painter.fillRect(QRect(0, h - 24, viewport()->width(), 24), bottom);
}

StatusPill::StatusPill(platform::IScheduler& scheduler, QWidget* parent) : QWidget(parent), scheduler_(scheduler) {
  auto f = font();
  f.setPointSizeF(Theme::points(12));
  setFont(f);
  setFixedHeight(26);
}

StatusPill::~StatusPill() {
  if (pulseTimer_) scheduler_.cancel(pulseTimer_);
}

double StatusPill::pulseOpacity(std::chrono::milliseconds elapsed) {
  const auto half = kPulseHalfPeriod.count();
  const auto within = elapsed.count() % (2 * half);
  const double x = static_cast<double>(within <= half ? within : 2 * half - within) / static_cast<double>(half);
  const double eased = (1.0 - std::cos(M_PI * x)) / 2.0;
  return 0.9 + 0.1 * eased;
}

void StatusPill::setLook(const StatusPillLook& look) {
  look_ = look;
  setStatusText(this, look.text);
  setVisible(!look.text.isEmpty());
  // A pulse already running goes on undisturbed, so repeated updates do not make the dot jump. A
  // look without a pulse stops the timer and puts the dot back to 0.9.
  if (look.pulsing && !pulseTimer_) {
    pulseElapsed_ = std::chrono::milliseconds(0);
    dotOpacity_ = pulseOpacity(pulseElapsed_);
    pulseTimer_ = scheduler_.schedule(kPulseTick, [this] { tick(); });
  } else if (!look.pulsing) {
    if (pulseTimer_) scheduler_.cancel(pulseTimer_);
    pulseTimer_ = 0;
    dotOpacity_ = 0.9;
  }
  updateGeometry();
  QWidget::update();
}

void StatusPill::tick() {
  // Time is counted in ticks, not read from a clock, so a late tick slows the pulse instead of
  // making it leap.
  pulseElapsed_ += kPulseTick;
  dotOpacity_ = pulseOpacity(pulseElapsed_);
  pulseTimer_ = scheduler_.schedule(kPulseTick, [this] { tick(); });
  QWidget::update();
}

QSize StatusPill::sizeHint() const {
  // 12 of padding each side, the dot, 6 of spacing, the label.
  return {fontMetrics().horizontalAdvance(look_.text) + 12 + 6 + 6 + 12, 26};
}

void StatusPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect().adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QColor(0, 0, 0, 25));
  p.setBrush(QColor(0, 0, 0, 12));
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  const double contentWidth = 6 + 6 + fontMetrics().horizontalAdvance(look_.text);
  // Centres dot, gap and label as one: with a label 60 wide in the hinted width of 96, the content
  // is 72, so left is 12, the dot's centre is at 15 and the text starts at 24.
  const double left = (width() - contentWidth) / 2;
  p.setPen(Qt::NoPen);
  auto dot = look_.dot;
  dot.setAlphaF(dot.alphaF() * dotOpacity_);
  p.setBrush(dot);
  p.drawEllipse(QPointF(left + 3, r.center().y()), 3, 3);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(QRectF(left + 12, 0, width() - left - 12, height()), Qt::AlignVCenter | Qt::AlignLeft, look_.text);
}

FirstRecordingPage::FirstRecordingPage(app::FirstRecordingPracticeController& practice,
                                       std::optional<QString> shortcutLabel, platform::IScheduler& scheduler,
                                       QWidget* parent)
    : QWidget(parent),
      practice_(practice),
      scheduler_(scheduler),
      tagline_(new QLabel(firstRecordingTagline(shortcutLabel))),
      pill_(new StatusPill(scheduler)),
      greeting_(new TypewriterText(scheduler)),
      message_(new StageMessage),
      card_(new TranscriptCard),
      tryAgain_(new QPushButton("&Try Again")) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto font = tagline_->font();
  font.setPointSizeF(Theme::points(15));
  tagline_->setFont(font);
  tagline_->setWordWrap(true);
  layout->addWidget(tagline_);
  layout->addStretch();
  layout->addWidget(pill_, 0, Qt::AlignHCenter);
  layout->addWidget(greeting_);
  layout->addWidget(message_);
  layout->addWidget(card_);
  layout->addSpacing(16);
  tryAgain_->setFixedSize(84, 28);
  // update() casts this effect and sets its opacity, so it must be installed before the first call
  // at the end of the constructor.
  tryAgain_->setGraphicsEffect(new QGraphicsOpacityEffect(tryAgain_));
  auto keepPlace = tryAgain_->sizePolicy();
  keepPlace.setRetainSizeWhenHidden(true);
  tryAgain_->setSizePolicy(keepPlace);
  layout->addWidget(tryAgain_, 0, Qt::AlignHCenter);
  layout->addStretch();
  connect(tryAgain_, &QPushButton::clicked, this, [this] {
    if (tryAgainActive_) practice_.retry();
  });
  update();
}

FirstRecordingPage::~FirstRecordingPage() {
  if (fadeTimer_) scheduler_.cancel(fadeTimer_);
}

void FirstRecordingPage::update() {
  const auto& state = practice_.state();
  pill_->setLook(firstRecordingStatusPill(state));
  const auto greeting = firstRecordingGreeting(state);
  greeting_->setVisible(greeting.has_value());
  // A hidden greeting keeps its text, so coming back to the same one does not start the typing
  // over.
  if (greeting) greeting_->setFullText(*greeting);
  message_->setVisible(state.kind == Kind::error);
  if (state.kind == Kind::error) message_->setMessage(QString::fromStdString(state.message));
  card_->setVisible(firstRecordingShowsCard(state));
  if (firstRecordingShowsCard(state)) card_->setTranscript(QString::fromStdString(practice_.transcript()));
  auto* effect = static_cast<QGraphicsOpacityEffect*>(tryAgain_->graphicsEffect());
  const bool wanted = firstRecordingShowsTryAgain(state);
  if (!wanted) {
    // Leaving the kinds that offer a retry also drops a pending delay; otherwise the button would
    // appear later, in a state that does not want it.
    if (fadeTimer_) scheduler_.cancel(fadeTimer_);
    fadeTimer_ = 0;
    tryAgainActive_ = false;
    effect->setOpacity(0);
    tryAgain_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // Unseen, it is no stop of the Tab chain nor a button a screen reader offers; its place in
    // the layout stays.
    tryAgain_->hide();
  } else if (!tryAgainActive_ && !fadeTimer_) {
    // Reached only when the button is neither active nor pending, so repeated updates do not
    // prolong the delay, and going from error to idleNudge keeps the button. Clicks count only
    // once this has run, since the click handler tests tryAgainActive_.
    fadeTimer_ = scheduler_.schedule(kTryAgainDelay, [this, effect] {
      fadeTimer_ = 0;
      tryAgainActive_ = true;
      effect->setOpacity(1);
      tryAgain_->setAttribute(Qt::WA_TransparentForMouseEvents, false);
      tryAgain_->show();
    });
  }
}

}  // namespace parly::ui
