/*
 * pmgrsyslog_test.cpp - ktpmgr's operator notices when no listener takes
 * them go to syslog, with every control byte written as \xNN so that a
 * notice cannot forge further lines or terminal sequences.  A child in a
 * mount namespace of its own puts a tmpfs over /dev and plays the syslog
 * daemon on /dev/log; the datagram it gets is compared with the text laid
 * out by hand.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "childproc.h"
#include "homefixture.h"
#include "pmgr.h"
#include "sysfixture.h"

namespace {

TEST(PmgrSyslog, ControlBytesOfANoticeAreEscaped)
{
    StartWithTestHome();
    struct Case {
        const char *pstrName;
        std::string strNotice;
        long lLevel;
        std::string strLogged; /* after the "ktpmgr[pid]: " tag */
        int iPriority;         /* facility daemon (3 << 3) with the level */
    } atCases[] = {
        {"new lines, escape and delete", std::string("bad\nline\x1b[31mred\x7f end\r\t"), PMGR_LOG_ERROR,
         "bad\\x0aline\\x1b[31mred\\x7f end\\x0d\\x09", (3 << 3) | 3},
        {"bytes above 0x7f are kept", std::string("caf\xc3\xa9 \x01"), PMGR_LOG_SEVERE, "caf\xc3\xa9 \\x01", (3 << 3) | 2},
    };
    for (const Case &t : atCases) {
        SCOPED_TRACE(t.pstrName);
        ChildResult r = RunInChild([&] {
            if (!MountPrivateTmpfs("/dev", 64)) {
                return 77;
            }
            int iFd = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un tAddr{};
            tAddr.sun_family = AF_UNIX;
            strcpy(tAddr.sun_path, "/dev/log");
            if (iFd < 0 || bind(iFd, reinterpret_cast<sockaddr *>(&tAddr), sizeof tAddr) != 0) {
                return 10;
            }
            PmgrLogToAllServers(t.strNotice.c_str(), t.lLevel, nullptr);
            pollfd tPoll{iFd, POLLIN, 0};
            if (poll(&tPoll, 1, 10000) != 1) {
                return 11;
            }
            char ac[4096];
            ssize_t n = recv(iFd, ac, sizeof ac, 0);
            if (n <= 0) {
                return 12;
            }
            fwrite(ac, 1, static_cast<size_t>(n), stdout);
            return 0;
        });
        if (r.Exited(77)) {
            GTEST_SKIP() << "no private mount namespace here";
        }
        ASSERT_TRUE(r.Exited(0)) << r.iStatus;
        const std::string &s = r.strOutput;
        std::string strPriority = "<" + std::to_string(t.iPriority) + ">";
        EXPECT_EQ(s.substr(0, strPriority.size()), strPriority) << s;
        size_t nTag = s.find(" ktpmgr[");
        ASSERT_NE(nTag, std::string::npos) << s;
        size_t nText = s.find("]: ", nTag);
        ASSERT_NE(nText, std::string::npos) << s;
        EXPECT_EQ(s.substr(nText + 3), t.strLogged);
    }
}

} // namespace
