/*
 * ndmpagentstation_test.cpp - the extension class spoken by a station on
 * the project's NDMP library (ktndmp_station: MD5 login, version 11 of the
 * class selected and its tables added to the channel) against the real
 * agent, listener and relationships from real baselines; each reply it
 * prints is compared with what the scripted station on the codec reads.
 */
#include "ndmpagentfixture.h"

#include <sys/stat.h>

#include <functional>
#include <sstream>

namespace {

// Checks the agent by asking it the same questions through two stations and comparing the answers
// as text. The line-building functions send a request with the scripted Station and write its
// reply in the format that ndmpstation.cpp prints, while Blocks cuts that program's output into
// one block per operation. The test creates two relationships with Record, collects the scripted
// readings, then runs the program and compares block by block through WithoutLag. The scripted
// readings must come first, because the program's release operation removes one of the
// relationships that the status readings list.
const std::string kReader = "/vol/vorn_reader/vorn_reader";

// The cast to an unsigned 32-bit value makes both stations print one text for one code: -1 becomes
// 4294967295 here and in PrintCommon of ndmpstation.cpp.
std::string Error(long lError)
{
    return "error " + std::to_string(static_cast<uint32_t>(lError)) + "\n";
}

// Building a std::string from a null pointer is undefined, so null turns into empty text. The
// result is a copy and stays valid after the reply is released.
std::string Text(const char *pstr)
{
    return pstr != nullptr ? pstr : "";
}

/* The lines the library station prints for a reply, made from the scripted station's decoding. */
std::string StatusLines(Station *ps, const std::string &strVolume)
{
    Bytes v;
    PutString(&v, strVolume);
    // Request has to come before Body, which decodes the reply to it, and before m_uSequence is
    // compared with the sequence in that reply.
    std::string str = "header " + std::to_string(ps->Request(kKtpGetStatus, v)) + "\n";
    NdmpKtpGetStatusReplyV9O oReply = nullptr;
    if (!ps->Body(&oReply, NDMP_KTP_GET_STATUS_REPLY_V9_MAGIC)) {
        // The program does not print this word, so a reply that cannot be decoded here shows up as
        // a mismatch.
        return str + "undecoded\n";
    }
    str += Error(oReply->lError) + "sequence " +
           (static_cast<uint32_t>(oReply->lSequence) == ps->m_uSequence ? "matches" : "differs") + "\n";
    for (ListNodeO o = oReply->oStatus != nullptr ? oReply->oStatus->oFirst : nullptr; o != nullptr; o = o->oNext) {
        auto *p = static_cast<NdmpKtStatusV9S *>(o->oData);
        std::ostringstream out;
        // The order of the fields, the bars and the zero/set word have to match the item printf in
        // Status of ndmpstation.cpp; a change on one side alone fails the comparison. The 64 bytes
        // are reduced to whether one of them is non-zero.
        out << "item " << Text(p->pstrSecondarySystem) << '|' << Text(p->pstrSecondaryPath) << '|'
            << Text(p->pstrPrimaryPath) << '|' << Text(p->pstrSnapshotName) << '|' << p->lState << '|' << p->lStatus
            << '|' << p->lLag << '|' << p->llBytesTransferred << '|' << Text(p->pstrField9) << '|'
            << (Bytes(p->abField10, p->abField10 + 64) == Bytes(64, 0) ? "zero" : "set") << '|' << p->lField11 << '|'
            << Text(p->pstrField12) << '|' << Text(p->pstrField13) << '|' << p->lField14 << '|'
            << Text(p->pstrField15) << '|' << p->llField16 << '|' << p->lField17 << '|' << Text(p->pstrField18)
            << '|' << Text(p->pstrField19) << "\n";
        str += out.str();
    }
    ObjRelease(oReply);
    return str;
}

// An absent list and an empty one both give the bare name with a line feed, as PrintCodes does in
// ndmpstation.cpp.
std::string Codes(const char *pstrName, ListO oList)
{
    std::string str = pstrName;
    for (ListNodeO o = oList != nullptr ? oList->oFirst : nullptr; o != nullptr; o = o->oNext) {
        str += " " + std::to_string(*static_cast<int32_t *>(o->oData));
    }
    return str + "\n";
}

std::string InformationLines(Station *ps)
{
    std::string str = "header " + std::to_string(ps->Request(kKtpGetInfo)) + "\n";
    NdmpKtpGetInformationReplyV11O p = nullptr;
    if (!ps->Body(&p, NDMP_KTP_GET_INFORMATION_REPLY_V11_MAGIC)) {
        return str + "undecoded\n";
    }
    str += Error(p->lError) + "sequence " +
           (static_cast<uint32_t>(p->lSequence) == ps->m_uSequence ? "matches" : "differs") + "\n";
    str += "flags " + std::to_string(p->bField2 ? 1 : 0) + " " + std::to_string(p->bField3 ? 1 : 0) + "\n";
    str += "values " + std::to_string(p->lField4) + " " + std::to_string(p->lField5) + "\n";
    str += Codes("methods", p->oRecoverMethods) + Codes("granularities", p->oGranularities) +
           Codes("more", p->oField8);
    ObjRelease(p);
    return str;
}

std::string DirListLines(Station *ps, const std::string &strPath, uint32_t uMaximum)
{
    Bytes v;
    PutString(&v, strPath);
    // The body is path, flags, maximum, in that order; flags 0 asks for a new listing, as the
    // library station's request does.
    Put32(&v, 0);
    Put32(&v, uMaximum);
    std::string str = "header " + std::to_string(ps->Request(kSnapDirList, v)) + "\n";
    NdmpSnapDirListReplyO p = nullptr;
    if (!ps->Body(&p, NDMP_SNAP_DIR_LIST_REPLY_MAGIC)) {
        return str + "undecoded\n";
    }
    str += Error(p->lError);
    // Entries keep the order of the reply and are not sorted, so the comparison also requires both
    // stations to receive them in the same order.
    for (ListNodeO o = p->oFiles != nullptr ? p->oFiles->oFirst : nullptr; o != nullptr; o = o->oNext) {
        auto *pFile = static_cast<NdmpFileS *>(o->oData);
        auto *pName = static_cast<NdmpFileNameS *>(pFile->oNames->oFirst->oData);
        auto *pStat = static_cast<NdmpFileStatS *>(pFile->oStats->oFirst->oData);
        str += "entry " + Text(static_cast<NdmpPathS *>(pName->oName)->pstrPath) + "|" +
               std::to_string(pStat->lFileType) + "|" + std::to_string(pStat->llSize) + "\n";
    }
    str += "more " + std::to_string(p->ulTotal) + "\n";
    ObjRelease(p);
    return str;
}

std::string AccessLines(Station *ps)
{
    std::string str = "header " + std::to_string(ps->Request(kKtpGetAccess)) + "\n";
    NdmpKtpGetAccessInformationReplyO p = nullptr;
    if (!ps->Body(&p, NDMP_KTP_GET_ACCESS_INFORMATION_REPLY_MAGIC)) {
        return str + "undecoded\n";
    }
    str += Error(p->lError) + "sequence " +
           (static_cast<uint32_t>(p->lSequence) == ps->m_uSequence ? "matches" : "differs") + "\n";
    std::string strAccess;
    for (char c : Text(p->pstrAccess)) {
        // Backslashes are doubled as well as line feeds escaped, so a real line feed (\n) and a
        // backslash followed by an n (\\n) stay different in the output.
        strAccess += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    ObjRelease(p);
    return str + "access " + strAccess + "\n";
}

/* The status items with the lag (seconds since the last transfer, which moves) blanked. */
std::string WithoutLag(const std::string &strBlock)
{
    std::istringstream in(strBlock);
    std::string strOut;
    for (std::string strLine; std::getline(in, strLine);) {
        if (strLine.rfind("item ", 0) == 0) {
            size_t n = 0;
            // n steps from bar to bar and stops at npos when the line has too few; the check in
            // the loop condition keeps npos + 1 from wrapping to 0 and starting the search again.
            // Such a line passes through unchanged.
            for (int i = 0; i < 5 && n != std::string::npos; ++i) {
                n = strLine.find('|', n + 1);
            }
            size_t nEnd = n != std::string::npos ? strLine.find('|', n + 1) : std::string::npos;
            if (nEnd != std::string::npos) {
                strLine.replace(n + 1, nEnd - n - 1, "lag");
            }
        }
        strOut += strLine + "\n";
    }
    return strOut;
}

/* The lines the library station printed for each operation, by operation. */
std::vector<std::pair<std::string, std::string>> Blocks(const std::string &strOutput)
{
    std::vector<std::pair<std::string, std::string>> v;
    std::istringstream in(strOutput);
    for (std::string strLine; std::getline(in, strLine);) {
        // Lines ahead of the first "> " line, such as "ready", belong to no operation and are
        // dropped. Reply lines start with a word of their own, "access " for instance, so text
        // from the agent cannot open a block.
        if (strLine.rfind("> ", 0) == 0) {
            v.emplace_back(strLine.substr(2), "");
        } else if (!v.empty()) {
            v.back().second += strLine + "\n";
        }
    }
    return v;
}

class NdmpAgentStation : public NdmpAgentFixture {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, so that processes started from there on can inherit it.
        setenv("TZ", "UTC", 1);
        NdmpAgentFixture::SetUp();
        // A skip or a failed ASSERT inside the base SetUp only returns from that function, so it
        // has to be looked for here before its files are used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        NameMachine("host1");
        // The two settings go directly under the [Wex] heading; if the heading were absent the
        // text would be written back unchanged.
        std::string str = std::regex_replace(ReadWholeFile(m_strHome + "/config/ketterow.cfg"),
                                             std::regex("\\[Wex\\]\n"),
                                             "[Wex]\nAccess List=127.0.0.1\nBackup Database=NONE\n");
        Config("ketterow.cfg", str);
    }
    void Record(const std::string &strSource, const std::string &strPrefix, const std::string &strDestination)
    {
        RunResult r = RunProgram({m_strHome + "/bin/vorn_reader", "-q", strDestination, "-o", strPrefix + "@0",
                                  "127.0.0.1:" + strSource});
        // ASSERT leaves only this helper, not the test, which is why the test asks HasFatalFailure
        // after its calls.
        ASSERT_EQ(r.iStatus, 0) << r.strOutput;
    }
};

/*
 * One session of the library station runs the table's operations; the
 * scripted station asks the same of the same agent, and each reply must
 * read the same through both.  The release goes through the library
 * station only: the scripted station then finds the relationship gone.
 */
TEST_F(NdmpAgentStation, LibraryStationReadsWhatTheScriptedStationReads)
{
    TempDir tWork;
    const std::string s = tWork / "src";
    ASSERT_EQ(mkdir(s.c_str(), 0755), 0);
    ASSERT_TRUE(WriteWholeFile(s + "/one", std::string(10000, 'x'), 0644));
    ASSERT_EQ(mkdir((s + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub", (s + "/link").c_str()), 0);
    sleep(2); /* a file changed in the second the scan reads it would be skipped */
    ASSERT_TRUE(StartAgent());
    Record(s, tWork / "first", kReader);
    Record(s, tWork / "second", "/vol/vorn_reader/second");
    if (HasFatalFailure()) {
        return;
    }

    struct Row {
        std::string strOperation;
        std::function<std::string(Station *)> fScripted; /* the expected lines, or empty for a fixed text */
        std::string strFixed;
    };
    // The release rows come last, so the program's own status reading still finds both
    // relationships. They have fixed texts because asking through the scripted station would
    // already carry out the release. 542113803 is 0x2050000b, the answer for a relationship that
    // does not exist.
    const std::vector<Row> vRows = {
        {"status", [](Station *p) { return StatusLines(p, ""); }, ""},
        {"status /x", [](Station *p) { return StatusLines(p, "/x"); }, ""},
        {"info", InformationLines, ""},
        {"dirlist " + s + " 2", [&](Station *p) { return DirListLines(p, s, 2); }, ""},
        {"dirlist src 2", [](Station *p) { return DirListLines(p, "src", 2); }, ""},
        {"access-get", AccessLines, ""},
        {"release " + s + " vorn_reader /vol/vorn_reader/second", nullptr,
         "header 0\nerror 0\nsequence matches\n"},
        {"release " + s + " vorn_reader /vol/vorn_reader/nowhere", nullptr,
         "header 0\nerror 542113803\nsequence matches\n"},
    };

    Station st;
    ASSERT_TRUE(st.Ready(11));
    std::vector<std::string> vExpected;
    for (const Row &r : vRows) {
        vExpected.push_back(r.fScripted ? r.fScripted(&st) : r.strFixed);
    }

    RunOptions tOptions;
    tOptions.optStdin = std::string(kPassword) + "\n";
    std::vector<std::string> vArgs = {KT_NDMP_STATION, "ndmp"};
    // Each operation travels as one argument and is split at white space by the program, so the
    // paths used here must not contain any.
    for (const Row &r : vRows) {
        vArgs.push_back(r.strOperation);
    }
    RunResult tRun = RunProgram(vArgs, tOptions);
    ASSERT_EQ(tRun.iStatus, 0) << tRun.strOutput;
    ASSERT_EQ(tRun.strOutput.rfind("ready\n", 0), 0U) << tRun.strOutput;
    auto vBlocks = Blocks(tRun.strOutput);
    // An ASSERT, because the loop below indexes vBlocks by the rows of vRows.
    ASSERT_EQ(vBlocks.size(), vRows.size()) << tRun.strOutput;
    for (size_t i = 0; i < vRows.size(); ++i) {
        SCOPED_TRACE(vRows[i].strOperation);
        EXPECT_EQ(vBlocks[i].first, vRows[i].strOperation);
        EXPECT_EQ(WithoutLag(vBlocks[i].second), WithoutLag(vExpected[i]));
    }
    /* What the readings hold, so two equally wrong readings cannot pass. */
    EXPECT_NE(vExpected[0].find("item host1|" + s + "|vorn_reader|" + kReader + "|"), std::string::npos)
        << vExpected[0];
    EXPECT_NE(vExpected[0].find("item host1|" + s + "|vorn_reader|/vol/vorn_reader/second|"), std::string::npos);
    EXPECT_EQ(vExpected[1], "header 0\nerror 9\nsequence matches\n");
    // The source holds three entries (one, sub, link), so a page of two leaves some over and
    // reports more 1.
    EXPECT_NE(vExpected[3].find("more 1\n"), std::string::npos) << vExpected[3];
    // 542114051 is 0x20500103, the error for a path that cannot be listed; here the path is
    // relative.
    EXPECT_EQ(vExpected[4], "header 0\nerror 542114051\nmore 0\n");

    /* The library station's release took effect: the relationship is gone for the scripted station. */
    std::string strAfter = StatusLines(&st, "");
    EXPECT_EQ(strAfter.find("/vol/vorn_reader/second"), std::string::npos) << strAfter;
    EXPECT_NE(strAfter.find(kReader), std::string::npos) << strAfter;
}

} // namespace
