/*
 * Tests of the ACL adapter on real files of the build's file system, with
 * the acl package's setfacl and getfacl as the independent view: what is
 * stored (golden bytes laid out by hand), what Set applies, what Delete
 * leaves, that no operation follows a symbolic link (also one swapped in
 * between the check and the call), and the ACL probe on an ext4 image
 * mounted with and without ACLs in a private mount namespace.
 */
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "coding.h"
#include "mem.h"
#include "supportfixture.h"
#include "wexacls.h"
#include "wexacls_internal.h"

namespace {

/* One stored entry laid out by hand: type and id as 8 signed bytes, permissions as 4, then 4 zero bytes. */
void AppendEntry(std::vector<uint8_t> *pv, int64_t llType, int64_t llId, uint32_t ulPerm)
{
    kt::AppendLe64(pv, static_cast<uint64_t>(llType));
    kt::AppendLe64(pv, static_cast<uint64_t>(llId));
    kt::AppendLe32(pv, ulPerm);
    kt::AppendLe32(pv, 0);
}

class WexAclsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartWithTestHome();
        if (!HaveAclTools()) {
            GTEST_SKIP() << "setfacl/getfacl (Debian package acl) are not installed";
        }
        ASSERT_FALSE(m_tDir.Path().empty());
        if (m_tDir.OnTmpfs()) {
            GTEST_SKIP() << "the build tree lies on a tmpfs";
        }
        if (!WexAclsAvailable(m_tDir.Path().c_str())) {
            GTEST_SKIP() << "the build's file system has no ACLs";
        }
    }
    void TearDown() override
    {
        WexAclsSetCheckedHook(nullptr);
        TraceSetCallback(nullptr);
    }

    std::string MakeFile(const std::string &strName, mode_t tMode = 0640)
    {
        std::string strPath = m_tDir / strName;
        EXPECT_TRUE(WriteWholeFile(strPath, "data"));
        EXPECT_EQ(chmod(strPath.c_str(), tMode), 0);
        return strPath;
    }
    std::string MakeDir(const std::string &strName, mode_t tMode = 0750)
    {
        std::string strPath = m_tDir / strName;
        EXPECT_EQ(mkdir(strPath.c_str(), tMode), 0);
        EXPECT_EQ(chmod(strPath.c_str(), tMode), 0);
        return strPath;
    }
    /*
     * WexAclsGet's stored bytes, or "none" when it stores nothing.  The object opened for reading (not
     * following a link) must give the same through WexAclsGetFd.
     */
    static std::vector<uint8_t> Stored(const std::string &strPath, bool *pbStored, uint32_t ulScanMode = 0100644)
    {
        auto fnTake = [](BooleanT bGot, ObjDataFieldT &tAcl, long lType, bool *pb) {
            EXPECT_EQ(lType, WEX_ACL_TYPE_SOLARIS);
            *pb = bGot != FALSE;
            std::vector<uint8_t> v;
            if (*pb) {
                const auto *p = static_cast<const uint8_t *>(tAcl.pData);
                v.assign(p, p + tAcl.lSize);
                MemFree(tAcl.pData);
            }
            return v;
        };
        ObjDataFieldT tAcl{0, nullptr};
        long lType = 0;
        BooleanT bGot = WexAclsGet(&tAcl, ulScanMode, strPath.c_str(), &lType);
        std::vector<uint8_t> v = fnTake(bGot, tAcl, lType, pbStored);
        int iFd = open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (iFd >= 0) {
            ObjDataFieldT tByFd{0, nullptr};
            long lByFd = 0;
            bool bByFd = false;
            BooleanT bGotByFd = WexAclsGetFd(&tByFd, ulScanMode, iFd, strPath.c_str(), &lByFd);
            std::vector<uint8_t> vByFd = fnTake(bGotByFd, tByFd, lByFd, &bByFd);
            close(iFd);
            EXPECT_EQ(bByFd, *pbStored) << "through the open descriptor";
            EXPECT_EQ(vByFd, v) << "through the open descriptor";
        }
        return v;
    }

    ScratchDir m_tDir;
};

TEST_F(WexAclsTest, GetStoresOnlyAclsBeyondTheModeBits)
{
    const struct {
        const char *pstrSetfacl; /* applied to a 0640 file; NULL for none */
        bool bStored;
        size_t lEntries;
    } atCases[] = {
        {nullptr, false, 0},
        {"-m u:4242:r", true, 5},
        {"-m g:4343:rw", true, 5},
        /* A mask above the owning-group entry: the mode alone would grant the group what the mask shows. */
        {"-m m::rwx", true, 4},
        /* A mask equal to the group entry says nothing more. */
        {"-m m::r", false, 0},
    };
    int i = 0;
    for (const auto &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrSetfacl != nullptr ? tCase.pstrSetfacl : "plain");
        std::string strFile = MakeFile("get" + std::to_string(i++));
        if (tCase.pstrSetfacl != nullptr) {
            ASSERT_TRUE(Shell(std::string("setfacl ") + tCase.pstrSetfacl + " '" + strFile + "'"));
        }
        bool bStored = false;
        std::vector<uint8_t> v = Stored(strFile, &bStored);
        EXPECT_EQ(bStored, tCase.bStored);
        EXPECT_EQ(v.size(), tCase.lEntries * WEX_ACL_ENTRY_SIZE);
    }
}

TEST_F(WexAclsTest, NamedUserEntryStoresFiveEntriesInLibaclOrder)
{
    std::string strFile = MakeFile("named");
    ASSERT_TRUE(Shell("setfacl -m u:4242:r '" + strFile + "'"));
    bool bStored = false;
    std::vector<uint8_t> v = Stored(strFile, &bStored);
    ASSERT_TRUE(bStored);

    std::vector<uint8_t> vExpected;
    AppendEntry(&vExpected, 0x01, -1, 6);   /* owner rw- */
    AppendEntry(&vExpected, 0x02, 4242, 4); /* user:4242 r-- */
    AppendEntry(&vExpected, 0x04, -1, 4);   /* owning group r-- */
    AppendEntry(&vExpected, 0x10, -1, 4);   /* mask r-- */
    AppendEntry(&vExpected, 0x20, -1, 0);   /* others --- */
    ASSERT_EQ(vExpected.size(), 120u);
    EXPECT_EQ(v, vExpected);
}

TEST_F(WexAclsTest, DirectoryDefaultEntriesFollowTheAccessEntries)
{
    std::string strDir = MakeDir("dir", 0750);
    ASSERT_TRUE(Shell("setfacl -d -m u:4242:rx '" + strDir + "'"));
    bool bStored = false;
    std::vector<uint8_t> v = Stored(strDir, &bStored, 040750);
    ASSERT_TRUE(bStored);

    std::vector<uint8_t> vExpected;
    AppendEntry(&vExpected, 0x01, -1, 7);
    AppendEntry(&vExpected, 0x04, -1, 5);
    AppendEntry(&vExpected, 0x20, -1, 0);
    AppendEntry(&vExpected, 0x1001, -1, 7);
    AppendEntry(&vExpected, 0x1002, 4242, 5);
    AppendEntry(&vExpected, 0x1004, -1, 5);
    AppendEntry(&vExpected, 0x1010, -1, 5);
    AppendEntry(&vExpected, 0x1020, -1, 0);
    EXPECT_EQ(v, vExpected);
}

TEST_F(WexAclsTest, SymbolicLinksHaveNoAcl)
{
    std::string strFile = MakeFile("target");
    ASSERT_TRUE(Shell("setfacl -m u:4242:r '" + strFile + "'"));
    std::string strLink = m_tDir / "link";
    ASSERT_TRUE(MakeSymlink(strFile, strLink));
    bool bStored = true;
    Stored(strLink, &bStored);
    EXPECT_FALSE(bStored);
    /* The scan record says link: not even looked at. */
    Stored(strFile, &bStored, 0120777);
    EXPECT_FALSE(bStored);
}

TEST_F(WexAclsTest, SetAppliesWholeEntriesAndIgnoresIdsWithoutQualifier)
{
    std::string strFile = MakeFile("set", 0600);
    std::vector<uint8_t> v;
    AppendEntry(&v, 0x01, 777, 6);
    AppendEntry(&v, 0x02, 4242, 5);
    AppendEntry(&v, 0x04, 12345, 4);
    AppendEntry(&v, 0x10, 0, 7);
    AppendEntry(&v, 0x20, -1, 1);
    v.push_back(0xee); /* 121 bytes: five entries and a partial one that is dropped */
    WexAclsSet(strFile.c_str(), v.data(), v.size(), WEX_ACL_TYPE_SOLARIS);
    EXPECT_EQ(Getfacl(strFile), "user::rw-\nuser:4242:r-x\ngroup::r--\nmask::rwx\nother::--x\n\n");

    /* Another ACL type changes nothing. */
    std::vector<uint8_t> vOther;
    AppendEntry(&vOther, 0x01, -1, 0);
    AppendEntry(&vOther, 0x04, -1, 0);
    AppendEntry(&vOther, 0x20, -1, 0);
    WexAclsSet(strFile.c_str(), vOther.data(), vOther.size(), 1);
    EXPECT_EQ(Getfacl(strFile), "user::rw-\nuser:4242:r-x\ngroup::r--\nmask::rwx\nother::--x\n\n");

    /* An entry of an unknown type applies nothing at all. */
    AppendEntry(&vOther, 0x40, -1, 7);
    WexAclsSet(strFile.c_str(), vOther.data(), vOther.size(), WEX_ACL_TYPE_SOLARIS);
    EXPECT_EQ(Getfacl(strFile), "user::rw-\nuser:4242:r-x\ngroup::r--\nmask::rwx\nother::--x\n\n");
}

/* What Get stores, Set puts back: a fresh file ends with the same ACL as getfacl shows it. */
TEST_F(WexAclsTest, GetThenSetReproducesTheAcl)
{
    const struct {
        const char *pstrName;
        bool bDirectory;
        const char *pstrSetfacl;
    } atCases[] = {
        {"maskonly", false, "-m m::rwx"},
        {"named", false, "-m u:4242:rw,g:4343:r,u:3000000000:x"},
        {"defaults", true, "-m u:4242:rwx -d -m g:4343:rx,m::rx"},
    };
    for (const auto &tCase : atCases) {
        SCOPED_TRACE(tCase.pstrName);
        std::string strSource = tCase.bDirectory ? MakeDir(std::string(tCase.pstrName) + "-a", 0750)
                                                 : MakeFile(std::string(tCase.pstrName) + "-a", 0640);
        ASSERT_TRUE(Shell(std::string("setfacl ") + tCase.pstrSetfacl + " '" + strSource + "'"));
        ObjDataFieldT tAcl{0, nullptr};
        long lType = 0;
        ASSERT_TRUE(WexAclsGet(&tAcl, tCase.bDirectory ? 040750 : 0100640, strSource.c_str(), &lType));

        std::string strCopy = tCase.bDirectory ? MakeDir(std::string(tCase.pstrName) + "-b", 0750)
                                               : MakeFile(std::string(tCase.pstrName) + "-b", 0640);
        WexAclsSet(strCopy.c_str(), tAcl.pData, static_cast<unsigned long>(tAcl.lSize), lType);
        MemFree(tAcl.pData);
        EXPECT_EQ(Getfacl(strCopy), Getfacl(strSource));
    }
}

TEST_F(WexAclsTest, DeleteLeavesTheThreeEntriesOfTheModeBits)
{
    std::string strFile = MakeFile("del", 0640);
    ASSERT_TRUE(Shell("setfacl -m u:4242:rw,g:4343:r '" + strFile + "'"));
    EXPECT_TRUE(WexAclsDelete(strFile.c_str()));
    /* The mask (rw-, from the named entries) showed in the group bits and stays there. */
    EXPECT_EQ(Getfacl(strFile), "user::rw-\ngroup::rw-\nother::---\n\n");
    bool bStored = true;
    Stored(strFile, &bStored);
    EXPECT_FALSE(bStored);

    /* A plain file stays as it is. */
    std::string strPlain = MakeFile("plain", 0604);
    EXPECT_TRUE(WexAclsDelete(strPlain.c_str()));
    EXPECT_EQ(Getfacl(strPlain), "user::rw-\ngroup::---\nother::r--\n\n");
    EXPECT_FALSE(WexAclsDelete((m_tDir / "missing").c_str()));
}

/*
 * Objects created under a default ACL inherit a group entry of --- below a
 * mask.  After Delete the mode set by the restore decides alone: no mask,
 * no default entries, the group as the mode says.
 */
TEST_F(WexAclsTest, DeleteClearsWhatADefaultAclPassedOn)
{
    std::string strParent = MakeDir("parent", 0770);
    ASSERT_TRUE(Shell("setfacl -d -m u::rwx,g::---,o::---,u:4242:rwx '" + strParent + "'"));
    std::string strFile = strParent + "/file";
    std::string strSub = strParent + "/sub";
    int iFd = open(strFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(iFd, 0);
    close(iFd);
    ASSERT_EQ(mkdir(strSub.c_str(), 0777), 0);
    ASSERT_NE(Getfacl(strFile).find("group::---"), std::string::npos) << Getfacl(strFile);
    ASSERT_NE(Getfacl(strSub).find("default:"), std::string::npos) << Getfacl(strSub);

    for (const std::string &strPath : {strFile, strSub}) {
        SCOPED_TRACE(strPath);
        EXPECT_TRUE(WexAclsDelete(strPath.c_str()));
        ASSERT_EQ(chmod(strPath.c_str(), 0770), 0);
        EXPECT_EQ(Getfacl(strPath), "user::rwx\ngroup::rwx\nother::---\n\n");
    }
}

/* The file a swapped-in link points to, outside the tree; its ACL must never change. */
class WexAclsLinkTest : public WexAclsTest {
protected:
    void SetUp() override
    {
        WexAclsTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        m_strOutside = MakeFile("outside", 0640);
        ASSERT_TRUE(Shell("setfacl -m u:4242:r '" + m_strOutside + "'"));
        m_strOutsideAcl = Getfacl(m_strOutside);
        AppendEntry(&m_vNewAcl, 0x01, -1, 7);
        AppendEntry(&m_vNewAcl, 0x02, 4343, 7);
        AppendEntry(&m_vNewAcl, 0x04, -1, 7);
        AppendEntry(&m_vNewAcl, 0x10, -1, 7);
        AppendEntry(&m_vNewAcl, 0x20, -1, 7);
    }

    /* The hook: the checked path is moved aside and a link to the outside file takes its place. */
    static void SwapForLink(const char *pstrPath)
    {
        std::string strPath = pstrPath;
        ASSERT_EQ(rename(pstrPath, (strPath + ".moved").c_str()), 0);
        ASSERT_TRUE(MakeSymlink(*gpstrOutside, strPath));
    }

    std::string m_strOutside;
    std::string m_strOutsideAcl;
    std::vector<uint8_t> m_vNewAcl;
    static std::string *gpstrOutside;
};
std::string *WexAclsLinkTest::gpstrOutside = nullptr;

TEST_F(WexAclsLinkTest, LinksAreNeverFollowed)
{
    std::string strLink = m_tDir / "tree-link";
    ASSERT_TRUE(MakeSymlink(m_strOutside, strLink));
    WexAclsSet(strLink.c_str(), m_vNewAcl.data(), m_vNewAcl.size(), WEX_ACL_TYPE_SOLARIS);
    EXPECT_FALSE(WexAclsDelete(strLink.c_str()));
    EXPECT_EQ(Getfacl(m_strOutside), m_strOutsideAcl);
}

TEST_F(WexAclsLinkTest, ALinkSwappedInAfterTheCheckIsNotFollowed)
{
    gpstrOutside = &m_strOutside;
    WexAclsSetCheckedHook(SwapForLink);

    std::string strSet = MakeFile("swap-set", 0640);
    WexAclsSet(strSet.c_str(), m_vNewAcl.data(), m_vNewAcl.size(), WEX_ACL_TYPE_SOLARIS);
    EXPECT_EQ(Getfacl(m_strOutside), m_strOutsideAcl);
    /* The ACL went to the object that was checked. */
    EXPECT_EQ(Getfacl(strSet + ".moved"), "user::rwx\nuser:4343:rwx\ngroup::rwx\nmask::rwx\nother::rwx\n\n");

    std::string strDelete = MakeFile("swap-delete", 0640);
    ASSERT_TRUE(Shell("setfacl -m g:4343:rw '" + strDelete + "'"));
    EXPECT_TRUE(WexAclsDelete(strDelete.c_str()));
    EXPECT_EQ(Getfacl(m_strOutside), m_strOutsideAcl);
    EXPECT_EQ(Getfacl(strDelete + ".moved"), "user::rw-\ngroup::rw-\nother::---\n\n");

    std::string strGet = MakeFile("swap-get", 0640);
    bool bStored = true;
    Stored(strGet, &bStored);
    EXPECT_FALSE(bStored); /* the checked plain file, not the outside file's named entry */
}

/*
 * The ACL probe and reply flag 0x4 on a disk image mounted without and with
 * ACL support.  An ext4 image mounted noacl is tried first; kernels whose
 * ext4 no longer takes that option get a btrfs image mounted noacl.
 */
TEST_F(WexAclsTest, AvailabilityFollowsTheMountOptions)
{
    uint32_t ulFlags = 0x1;
    EXPECT_TRUE(WexAclsReplyFlags(&ulFlags, m_tDir.Path().c_str()));
    EXPECT_EQ(ulFlags, 0x5u);
    EXPECT_FALSE(WexAclsAvailable((m_tDir / "missing").c_str()));

    const struct {
        const char *pstrType;
        const char *pstrMake; /* %s: the image */
    } atImages[] = {
        {"ext4", "truncate -s 8M '%s' && mkfs.ext4 -q -F '%s'"},
        {"btrfs", "truncate -s 128M '%s' && mkfs.btrfs -q -f '%s'"},
    };
    std::string strMount = MakeDir("mnt", 0755);
    std::string strOutput;
    for (const auto &tImage : atImages) {
        std::string strImage = m_tDir / (std::string(tImage.pstrType) + ".img");
        char acMake[1024];
        snprintf(acMake, sizeof acMake, tImage.pstrMake, strImage.c_str(), strImage.c_str());
        if (!Shell(std::string(acMake) + " >/dev/null 2>&1")) {
            continue;
        }
        ChildResult tResult = RunInMountNamespace([&] {
            if (!Shell("mount -o loop,noacl '" + strImage + "' '" + strMount + "' 2>/dev/null")) {
                return kNoNamespace;
            }
            uint32_t ulReply = 0x1;
            BooleanT bAvailable = WexAclsReplyFlags(&ulReply, strMount.c_str());
            printf("noacl %d %x\n", bAvailable, ulReply);
            umount(strMount.c_str());
            if (!Shell("mount -o loop '" + strImage + "' '" + strMount + "' 2>/dev/null")) {
                return 1;
            }
            ulReply = 0x1;
            bAvailable = WexAclsReplyFlags(&ulReply, strMount.c_str());
            printf("acl %d %x\n", bAvailable, ulReply);
            umount(strMount.c_str());
            return 0;
        });
        if (tResult.Exited(kNoNamespace)) {
            strOutput += std::string(tImage.pstrType) + ": no noacl mount; ";
            continue;
        }
        ASSERT_TRUE(tResult.Exited(0)) << tImage.pstrType << ": " << tResult.strOutput;
        EXPECT_EQ(tResult.strOutput, "noacl 0 1\nacl 1 5\n") << tImage.pstrType;
        return;
    }
    GTEST_SKIP() << "no image could be mounted noacl in a private namespace (" << strOutput << ")";
}

} // namespace
