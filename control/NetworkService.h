#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QThread;
class NetworkWorker;

// The product's one HTTP client: JSON GETs for the versions catalog and file downloads for the install pipeline.
// Its request manager lives on a thread of its own; completions come back on the main queue.
class NetworkService {
public:
    // What every completion of this client receives. Not the platform's Result: a failure carries the HTTP status
    // (or -1 when there was no HTTP answer), and success may carry no value.
    template <typename T> struct Result {
        enum class Kind { success, failure, cancel };
        Kind kind = Kind::failure;
        std::optional<T> value; // success and cancel
        int status = -1; // failure
        // A download whose body could not be stored on this machine (a full disk): the system's error number; the
        // fault is then not the network's.
        int localError = 0;

        static Result success(std::optional<T> v = std::nullopt) { return { Kind::success, std::move(v), 0 }; }
        static Result failure(int s) { return { Kind::failure, std::nullopt, s }; }
        static Result localFailure(int code) { return { Kind::failure, std::nullopt, -1, code }; }
        bool isSuccess() const { return kind == Kind::success; }
    };

    // The answer of a finished download.
    struct Response {
        QUrl url; // after redirects
        int statusCode = 0;
        QList<QPair<QByteArray, QByteArray>> headers;
    };

    using JSONCompletion = std::function<void(const Result<QVariant>&)>;
    using DownloadCompletion = std::function<void(const Result<Response>&)>;
    // Completed and total bytes; the total is zero or negative when the server announces no size.
    using ProgressHandler = std::function<void(std::int64_t completed, std::int64_t total)>;
    // A plain request's answer: the HTTP status (-1 without an HTTP answer) and the body of a 2xx answer.
    using DataCompletion = std::function<void(int status, const std::optional<QByteArray>& data)>;

    struct Options {
        // Longest time without a byte moving before a transfer is given up; not a limit on the whole transfer.
        std::chrono::milliseconds idleTimeout { std::chrono::seconds(60) };
        int maximumRedirects = 10;
    };

    static NetworkService& shared();

    explicit NetworkService(Options options);
    ~NetworkService();
    NetworkService(const NetworkService&) = delete;
    // Ends the thread the requests run on; requests still under way end with it.
    void stopThread();
    NetworkService& operator=(const NetworkService&) = delete;

    // GET with a JSON answer: success with the decoded body (dictionaries become QVariantMap), else failure with
    // the answer's status or -1. Nothing is logged. Parameters, when given, go into the URL query.
    void get(const QString& url, const QVariantMap& parameters, JSONCompletion completion);

    // Downloads into the target file, which appears only once the whole body has arrived. Progress runs on the
    // client's thread; the completion on the main queue. A failure is logged.
    void download(
        const QUrl& source, const QString& target, ProgressHandler progressUpdate, DownloadCompletion completion);

    // A GET that hands back the raw answer on the client's thread, without any decoding or logging; for readers
    // of outside feeds that parse on their own.
    void dataTask(const QUrl& url, std::chrono::milliseconds timeout, DataCompletion completion);

    // Plain HTTP is used only towards the machine itself; everything else must be HTTPS (with the certificate
    // checks the client does by default). Redirect targets are held to the same rule.
    static bool isAllowedURL(const QUrl& url);

private:
    Options m_options;
    std::unique_ptr<QThread> m_thread;
    NetworkWorker* m_requestManager = nullptr; // lives on m_thread, deleted there when it finishes
};
