/*
 * Runs HTTP requests on one thread of its own. The public methods only post a job to
 * NetworkWorker, which creates the request manager on that thread, checks the URL and each
 * redirect against isAllowedURL, and turns the finished reply into a result. JSON and download
 * results are handed back through dispatch::main, while data-task completions and download
 * progress are called on the worker's thread. Every reply has an idle timeout and is released by
 * its finished handler. stopThread ends the thread and with it the worker, so requests have to
 * come before it.
 */
#include "control/NetworkService.h"

#include "platform/dispatch/Dispatch.h"
#include "records/Logger.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QCoreApplication>
#include <QThread>
#include <QUrlQuery>
#include <QUuid>

#include <cerrno>
#include <cstdio>

namespace {

// A JSON answer or a feed larger than this is not something the product asked for.
constexpr qint64 kMaximumBodyBytes = 32 * 1024 * 1024;
const QString kDownloadOperation = QStringLiteral("download(_:target:progressUpdate:completion:)");

std::optional<int> httpStatus(const QNetworkReply* reply)
{
    const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!v.isValid())
        return std::nullopt;
    return v.toInt();
}

bool is2xx(std::optional<int> status)
{
    return status && *status >= 200 && *status <= 299;
}

bool isJSONContentType(const QNetworkReply* reply)
{
    const QByteArray raw = reply->rawHeader("Content-Type");
    // Parameters are cut off first, so "application/json; charset=utf-8" matches; a missing header
    // gives an empty type and no match.
    const QByteArray mediaType = raw.split(';').value(0).trimmed().toLower();
    return mediaType == "application/json" || mediaType == "text/json" || mediaType == "text/javascript";
}

// The platform's JSON reader accepts a bare text, number or null at the top as well.
std::optional<QVariant> decodeJSONAllowingFragments(const QByteArray& body)
{
    QJsonParseError error {};
    // The brackets turn any single value into a one-element array: 5 becomes [5] and passes, while
    // 1,2 becomes [1,2] and fails the size test.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + body + QByteArray("]"), &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0).toVariant();
}

} // namespace

// The request manager and every reply live on the client's own thread; each operation is posted here.
class NetworkWorker : public QObject {
public:
    explicit NetworkWorker(NetworkService::Options options)
        : m_options(options)
    {
    }

    // Gives -1 for a refused URL or a transport failure, the HTTP status for an answer that is not
    // 2xx, and the 2xx status itself when the answer is not JSON, so a failure can carry 200.
    void startGet(const QUrl& url, NetworkService::JSONCompletion completion)
    {
        auto deliver = [completion](NetworkService::Result<QVariant> result) {
            dispatch::main([completion, result] { completion(result); });
        };
        if (!NetworkService::isAllowedURL(url)) {
            deliver(NetworkService::Result<QVariant>::failure(-1));
            return;
        }
        QNetworkRequest request = makeRequest(url, m_options.idleTimeout);
        request.setRawHeader("Accept", "application/json");
        QNetworkReply* reply = manager()->get(request);
        limitBody(reply);
        guardRedirects(reply);
        connect(reply, &QNetworkReply::finished, this, [reply, deliver] {
            reply->deleteLater();
            const auto status = httpStatus(reply);
            if (reply->error() != QNetworkReply::NoError || !is2xx(status)) {
                // A 2xx answer whose body broke off is a transport failure, not an answer.
                deliver(NetworkService::Result<QVariant>::failure(status && !is2xx(status) ? *status : -1));
                return;
            }
            if (!isJSONContentType(reply)) {
                deliver(NetworkService::Result<QVariant>::failure(*status));
                return;
            }
            const QByteArray body = reply->readAll();
            // The type was tested before the body, so an empty body counts as success only when
            // the header names JSON.
            if (body.trimmed().isEmpty()) {
                deliver(NetworkService::Result<QVariant>::success());
                return;
            }
            const auto value = decodeJSONAllowingFragments(body);
            deliver(value ? NetworkService::Result<QVariant>::success(*value)
                          : NetworkService::Result<QVariant>::failure(*status));
        });
    }

    // Hands back the raw body without looking at its type. completion runs on the worker's thread,
    // so a slow one holds up the other requests, and a caller that needs another thread has to
    // switch itself.
    void startDataTask(const QUrl& url, std::chrono::milliseconds timeout, NetworkService::DataCompletion completion)
    {
        if (!NetworkService::isAllowedURL(url)) {
            completion(-1, std::nullopt);
            return;
        }
        QNetworkRequest request = makeRequest(url, timeout);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        QNetworkReply* reply = manager()->get(request);
        limitBody(reply);
        guardRedirects(reply);
        connect(reply, &QNetworkReply::finished, this, [reply, completion] {
            reply->deleteLater();
            const auto status = httpStatus(reply);
            if (reply->error() != QNetworkReply::NoError || !is2xx(status)) {
                completion(status && !is2xx(status) ? *status : -1, std::nullopt);
                return;
            }
            completion(*status, reply->readAll());
        });
    }

    // Streams the body into a partial file and renames it over target at the end, so target keeps
    // its old content on failure. progress is called on the worker's thread, completion through
    // dispatch::main.
    void startDownload(const QUrl& source, const QString& target, NetworkService::ProgressHandler progress,
        NetworkService::DownloadCompletion completion)
    {
        // A non-zero localError takes precedence: the caller then gets localFailure with the
        // system's error number instead of the status.
        auto fail = [completion](int status, const QString& description, int localError = 0) {
            Logger::error(
                QStringLiteral("Download failed: %1 %2").arg(status).arg(description), kDownloadOperation, __LINE__);
            dispatch::main([completion, status, localError] {
                completion(localError != 0 ? NetworkService::Result<NetworkService::Response>::localFailure(localError)
                                           : NetworkService::Result<NetworkService::Response>::failure(status));
            });
        };
        // The system's error number of a failed write or rename; Qt keeps it apart only for a full disk.
        auto storeError = [](const QFile& file) {
            const int code = errno;
            // Falls back to EIO because fail takes 0 to mean that no local error happened.
            return file.error() == QFileDevice::ResourceError ? ENOSPC : (code != 0 ? code : EIO);
        };
        if (!NetworkService::isAllowedURL(source)) {
            fail(-1,
                QStringLiteral("Only HTTPS, or plain HTTP to this machine, is used for downloads: ")
                    + source.toDisplayString());
            return;
        }
        // The body goes to a file of its own beside the target and replaces the target only once complete.
        const QString partialPath = QFileInfo(target).absolutePath() + QStringLiteral("/.")
            + QFileInfo(target).fileName() + QStringLiteral(".") + QUuid::createUuid().toString(QUuid::WithoutBraces)
            + QStringLiteral(".part");
        auto file = std::make_shared<QFile>(partialPath);
        if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            fail(-1, file->errorString(), storeError(*file));
            return;
        }
        QNetworkReply* reply = manager()->get(makeRequest(source, m_options.idleTimeout));
        auto writeError = std::make_shared<QString>();
        auto writeErrno = std::make_shared<int>(0);
        auto redirectRefused = guardRedirects(reply);
        connect(reply, &QNetworkReply::readyRead, this, [reply, file, writeError, writeErrno, storeError] {
            // Read even when it is dropped, so the body of an error answer does not pile up in the
            // reply's buffer.
            const QByteArray chunk = reply->readAll();
            if (!is2xx(httpStatus(reply)) || !writeError->isEmpty())
                return; // the body of an error answer is not the file
            // Cleared so that storeError cannot pick up a number left by an earlier call.
            errno = 0;
            if (file->write(chunk) != chunk.size()) {
                *writeErrno = storeError(*file);
                *writeError = file->errorString();
                // abort makes the reply emit finished, so both error values have to be set before
                // it.
                reply->abort();
            }
        });
        if (progress) {
            connect(reply, &QNetworkReply::downloadProgress, this, [reply, progress](qint64 received, qint64 total) {
                // Qt reports the received count as the total at the end even when no size was announced.
                progress(received, reply->hasRawHeader("Content-Length") ? total : -1);
            });
        }
        connect(reply, &QNetworkReply::finished, this,
            [reply, file, target, partialPath, writeError, writeErrno, redirectRefused, completion, fail, storeError] {
                reply->deleteLater();
                const auto status = httpStatus(reply);
                const bool transferred
                    = reply->error() == QNetworkReply::NoError && is2xx(status) && writeError->isEmpty();
                if (transferred) {
                    // Takes whatever readyRead has not yet delivered. The flush matters because
                    // QFile buffers: a full disk may show only there, and must show before the
                    // rename.
                    const QByteArray rest = reply->readAll();
                    errno = 0;
                    if (file->write(rest) != rest.size() || !file->flush()) {
                        *writeErrno = storeError(*file);
                        *writeError = file->errorString();
                    }
                }
                file->close();
                if (transferred && writeError->isEmpty()) {
                    // rename replaces an existing target in one step, so a reader sees either the
                    // old file or the complete new one.
                    if (std::rename(QFile::encodeName(partialPath).constData(), QFile::encodeName(target).constData())
                        == 0) {
                        NetworkService::Response response;
                        response.url = reply->url();
                        response.statusCode = *status;
                        response.headers = reply->rawHeaderPairs();
                        dispatch::main([completion, response] {
                            completion(NetworkService::Result<NetworkService::Response>::success(response));
                        });
                        return;
                    }
                    *writeErrno = errno;
                    *writeError = QString::fromLocal8Bit(std::strerror(errno));
                }
                QFile::remove(partialPath);
                // A write error comes first, since the abort it causes would otherwise hide it
                // behind a general message. A 404 is passed on as 404, whereas a full disk during
                // a 200 gives -1 with ENOSPC.
                QString description = !writeError->isEmpty() ? *writeError
                    : *redirectRefused ? QStringLiteral("Redirect to a URL that is not used for downloads")
                                       : reply->errorString();
                // A 2xx status whose body broke off or could not be stored is no HTTP answer to speak of.
                fail(status && !is2xx(status) && !*redirectRefused ? *status : -1,
                    reply->error() == QNetworkReply::NoError && writeError->isEmpty() ? QString() : description,
                    *writeErrno);
            });
    }

private:
    QNetworkAccessManager* manager()
    {
        // Made on first use because the constructor runs on the caller's thread, while the manager
        // must belong to the worker's thread, where its replies are handled.
        if (!m_manager) {
            m_manager = new QNetworkAccessManager(this);
            m_manager->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
        }
        return m_manager;
    }

    QNetworkRequest makeRequest(const QUrl& url, std::chrono::milliseconds idleTimeout) const
    {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
        request.setMaximumRedirectsAllowed(m_options.maximumRedirects);
        // Qt's transfer time-out restarts whenever bytes move: an idle limit, as the product wants.
        request.setTransferTimeout(static_cast<int>(idleTimeout.count()));
        return request;
    }

    // Each redirect is followed only when its target obeys the same transport rule as the first URL.
    std::shared_ptr<bool> guardRedirects(QNetworkReply* reply)
    {
        // Shared with the caller, so startDownload can tell a refusal from other aborts; it is set
        // before abort because abort emits finished. An https URL that redirects to plain http on
        // another host is refused.
        auto refused = std::make_shared<bool>(false);
        connect(reply, &QNetworkReply::redirected, this, [reply, refused](const QUrl& to) {
            if (NetworkService::isAllowedURL(to)) {
                emit reply->redirectAllowed();
            } else {
                *refused = true;
                reply->abort();
            }
        });
        return refused;
    }

    // Passing the limit aborts the reply, so its finished handler reports an error. Exactly
    // 33554432 bytes still pass. Downloads do not use this, as they go to disk chunk by chunk.
    static void limitBody(QNetworkReply* reply)
    {
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
            if (received > kMaximumBodyBytes)
                reply->abort();
        });
    }

    NetworkService::Options m_options;
    QNetworkAccessManager* m_manager = nullptr;
};

NetworkService& NetworkService::shared()
{
    // Kept for the life of the process (never destroyed, so no completion races a static destructor). Its thread
    // ends with the application object: a request still under way must not outlive what it runs on.
    static NetworkService* instance = [] {
        auto* service = new NetworkService(Options {});
        if (QCoreApplication::instance())
            qAddPostRoutine([] { NetworkService::shared().stopThread(); });
        return service;
    }();
    return *instance;
}

NetworkService::NetworkService(Options options)
    : m_options(options)
    , m_thread(std::make_unique<QThread>())
{
    m_thread->setObjectName(QStringLiteral("com.vostral.Orvane.network"));
    // Created without a parent, since an object with one cannot change threads, and moved before
    // the thread starts.
    m_requestManager = new NetworkWorker(m_options);
    m_requestManager->moveToThread(m_thread.get());
    // Deferred deletions are still carried out as the thread ends, so the worker goes together
    // with its manager and open replies.
    QObject::connect(m_thread.get(), &QThread::finished, m_requestManager, &QObject::deleteLater);
    m_thread->start();
}

NetworkService::~NetworkService()
{
    stopThread();
}

// Blocks until a handler that is running has returned. A repeated call finds the thread finished
// and returns at once. Post no requests afterwards, because the worker has been deleted.
void NetworkService::stopThread()
{
    m_thread->quit();
    m_thread->wait();
}

bool NetworkService::isAllowedURL(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

void NetworkService::get(const QString& url, const QVariantMap& parameters, JSONCompletion completion)
{
    QUrl target(url);
    if (!parameters.isEmpty()) {
        // Starts from the query already in the URL, so ?a=1 with the parameter b=2 becomes
        // ?a=1&b=2.
        QUrlQuery query(target);
        for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
            query.addQueryItem(it.key(), it.value().toString());
        target.setQuery(query);
    }
    // Queued, so this returns at once and the lambda, which holds copies of its arguments, runs on
    // the worker's thread.
    QMetaObject::invokeMethod(
        m_requestManager, [w = m_requestManager, target, completion] { w->startGet(target, completion); },
        Qt::QueuedConnection);
}

void NetworkService::download(
    const QUrl& source, const QString& target, ProgressHandler progressUpdate, DownloadCompletion completion)
{
    QMetaObject::invokeMethod(
        m_requestManager,
        [w = m_requestManager, source, target, progressUpdate, completion] {
            w->startDownload(source, target, progressUpdate, completion);
        },
        Qt::QueuedConnection);
}

void NetworkService::dataTask(const QUrl& url, std::chrono::milliseconds timeout, DataCompletion completion)
{
    QMetaObject::invokeMethod(
        m_requestManager,
        [w = m_requestManager, url, timeout, completion] { w->startDataTask(url, timeout, completion); },
        Qt::QueuedConnection);
}
