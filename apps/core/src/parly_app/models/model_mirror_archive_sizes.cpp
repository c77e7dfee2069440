// One GET of the mirror's manifest; whatever goes wrong leaves the sizes empty.
#include "parly_app/models/model_mirror_archive_sizes.h"

#include <cstdlib>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "parly_app/shell/app_build_info.h"

namespace parly::app {

ModelMirrorArchiveSizeStore& ModelMirrorArchiveSizeStore::shared() {
  static auto* store = new ModelMirrorArchiveSizeStore();
  return *store;
}

ModelMirrorArchiveSizeStore::ModelMirrorArchiveSizeStore(platform::IScheduler& scheduler) : scheduler_(&scheduler) {}

std::string ModelMirrorArchiveSizeStore::builtInMirrorBase() {
  // The build fact carries the server's own mirror setting, so both programs name one mirror.
  return AppBuildInfo::value("ParlyModelMirrorURL").value_or("");
}

std::optional<QUrl> ModelMirrorArchiveSizeStore::manifestURL(std::optional<std::string_view> base) {
  QString text = base ? QString::fromUtf8(base->data(), static_cast<qsizetype>(base->size())).trimmed() : QString();
  if (text.isEmpty()) text = QString::fromStdString(builtInMirrorBase());
  while (text.endsWith('/')) text.chop(1);
  if (text.isEmpty()) return std::nullopt;
  QUrl url(text + "/manifest.json", QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return std::nullopt;
  return url;
}

std::optional<QUrl> ModelMirrorArchiveSizeStore::manifestURL() {
  const char* env = std::getenv("PARLY_MODEL_MIRROR_URL");
  if (!env) return manifestURL(std::nullopt);
  return manifestURL(std::string_view(env));
}

std::expected<std::map<ModelTierID, std::int64_t>, common::Error> ModelMirrorArchiveSizeStore::archiveSizesFrom(
    std::string_view manifest) {
  auto payload = ModelMirrorManifestPayload::decode(manifest);
  if (!payload) return std::unexpected(std::move(payload.error()));
  std::map<ModelTierID, std::int64_t> sizes;
  auto take = [&](std::string_view id, ModelTierID tier) {
    for (const auto& entry : payload->models) {
      if (entry.id != id) continue;
      if (entry.archiveSizeBytes && *entry.archiveSizeBytes > 0) sizes[tier] = *entry.archiveSizeBytes;
      return;
    }
  };
  take("model-4bit", ModelTierID::balanced);
  take("model-mxfp8", ModelTierID::enhanced);
  return sizes;
}

void ModelMirrorArchiveSizeStore::refreshIfNeeded() {
  if (refreshStarted_) return;
  refreshStarted_ = true;
  const auto url = manifestURL();
  if (!url) return;
  auto* manager = new QNetworkAccessManager();
  QNetworkReply* reply = manager->get(QNetworkRequest(*url));
  QPointer<QNetworkReply> guard(reply);
  const platform::TimerId timer = scheduler_->schedule(kFetchTimeout, [guard] {
    if (guard && !guard->isFinished()) guard->abort();
  });
  QPointer<ModelMirrorArchiveSizeStore> self(this);
  QObject::connect(reply, &QNetworkReply::finished, manager, [reply, manager, timer, self] {
    manager->deleteLater();
    // A store gone before its fetch ended may have taken its scheduler with it: neither is touched
    // (the time-out, when it comes, finds the reply gone).
    if (!self) return;
    self->scheduler_->cancel(timer);
    // The status is not looked at: a body that decodes is taken.
    const QByteArray body = reply->readAll();
    if (body.isEmpty()) return;
    auto sizes = archiveSizesFrom(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    if (!sizes || sizes->empty()) return;
    self->archiveSizes_ = std::move(*sizes);
    emit self->changed();
  });
}

}  // namespace parly::app
