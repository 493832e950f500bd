#pragma once
// A second local user for tests of what another user of the machine can do. Made with useradd
// when the test runs as root and removed again; where useradd cannot be run, a uid with no
// account stands in (files of a foreign owner by chown, processes by setuid). Without root
// there is no second user: available() is false and skipReason() says why.

#include <QFile>
#include <QProcess>
#include <QString>

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

class OtherUser {
public:
    OtherUser()
    {
        if (::geteuid() != 0) {
            m_skip = QStringLiteral("needs root to make a second local user (runs as root in CI)");
            return;
        }
        m_name = QStringLiteral("zvxt%1").arg(::getpid());
        const int code = QProcess::execute(QStringLiteral("useradd"),
                                           {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                                            QStringLiteral("--user-group"), QStringLiteral("--shell"),
                                            QStringLiteral("/usr/sbin/nologin"), m_name});
        if (const passwd *pw = code == 0 ? ::getpwnam(qPrintable(m_name)) : nullptr) {
            m_uid = pw->pw_uid;
            m_gid = pw->pw_gid;
            m_made = true;
        } else {
            // No account: a uid nobody uses here still owns files and runs processes.
            m_name.clear();
            m_uid = m_gid = 64123;
        }
    }

    ~OtherUser()
    {
        if (m_made)
            QProcess::execute(QStringLiteral("userdel"), {m_name});
    }

    OtherUser(const OtherUser &) = delete;
    OtherUser &operator=(const OtherUser &) = delete;

    bool available() const { return m_skip.isEmpty(); }
    QString skipReason() const { return m_skip; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }

    // Hands path (not what a link points to) to this user.
    bool own(const QString &path) const { return ::lchown(QFile::encodeName(path).constData(), m_uid, m_gid) == 0; }

    // The process runs as this user, with no supplementary groups.
    void runAs(QProcess &process) const
    {
        const uid_t uid = m_uid;
        const gid_t gid = m_gid;
        process.setChildProcessModifier([uid, gid] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(126);
        });
    }

private:
    QString m_name;
    QString m_skip;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_made = false;
};
