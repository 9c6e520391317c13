// The stored account in a keyring of its own (run under
// testing/keyring-session.sh), checked from outside with secret-tool.
#include <gtest/gtest.h>

#include <QSettings>

#include <string>

#include "TsaAccount.h"
#include "testsupport.h"

namespace {

using orvo::testing::run;

std::string lookup(const std::string& user) { return orvo::testing::keychainLookup(user); }

TEST(Account, StoredLoadedReplacedAndRemoved) {
  QString user, password, error;
  // Needs a keyring and settings with no account yet: the result is false, but with an empty error
  // text.
  EXPECT_FALSE(TsaAccount::load(user, password, &error));
  EXPECT_TRUE(error.isEmpty()) << error.toStdString();

  // The two escaped bytes are one UTF-8 letter, so the outside lookup shows that the item holds
  // plain UTF-8, with the signs and the space unescaped.
  const QString secret = QString::fromUtf8("p&+%=\xC3\xA8 ok");
  ASSERT_TRUE(TsaAccount::store(QStringLiteral("mario"), secret, &error)) << error.toStdString();
  EXPECT_EQ(lookup("mario"), "p&+%=\xC3\xA8 ok");
  ASSERT_TRUE(TsaAccount::load(user, password, &error)) << error.toStdString();
  EXPECT_EQ(user, QStringLiteral("mario"));
  EXPECT_EQ(password, secret);
  EXPECT_EQ(QSettings(QStringLiteral("Orvo"), QStringLiteral("Orvo"))
                .value(TsaAccount::settingsKey())
                .toString(),
            QStringLiteral("mario"));

  // Another name replaces the account; the old item goes.
  ASSERT_TRUE(TsaAccount::store(QString::fromUtf8("lucìa"), QStringLiteral("seconda")));
  EXPECT_EQ(lookup("mario"), "");
  // The literal is split because a hex escape takes in every hex digit after it, and the "a" would
  // become part of "\xAC".
  EXPECT_EQ(lookup("luc\xC3\xAC"
                   "a"),
            "seconda");

  ASSERT_TRUE(TsaAccount::remove(&error)) << error.toStdString();
  EXPECT_EQ(lookup("luc\xC3\xAC"
                   "a"),
            "");
  EXPECT_FALSE(TsaAccount::load(user, password));
  // Nothing is stored any more, so the empty name skips the keychain and the call still succeeds.
  EXPECT_TRUE(TsaAccount::remove());
  EXPECT_FALSE(TsaAccount::store(QString(), QStringLiteral("x")));
}

}  // namespace
