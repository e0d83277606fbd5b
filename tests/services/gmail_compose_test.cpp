/*
 * Compares the Gmail links with their exact expected text, including parameter order and escaping,
 * and checks the choice of greeting by language.
 */
#include <gtest/gtest.h>

#include "services/gmail_compose.hpp"

using namespace qv::services;

TEST(GmailCompose, BuildsTheWebInterfaceAddresses) {
    EXPECT_EQ(build_gmail_compose_url(), "https://mail.google.com/mail/?view=cm&fs=1");
    ComposeFields f;
    // The empty address is skipped without leaving a stray comma, and the empty cc produces no
    // parameter at all. '+' must become %2B because a query may read it as a space, while '@', '/'
    // and the separating commas stay readable.
    f.to = std::vector<std::string>{"ann@example.com", "", "bob+crm@example.com"};
    f.subject = "Q3 & next/steps";
    f.body = "Hi Ann,\nsee you";
    f.cc = std::string("");
    EXPECT_EQ(build_gmail_compose_url_with_chooser(f),
              "https://mail.google.com/mail/u/0/?view=cm&fs=1&to=ann@example.com,bob%2Bcrm@example.com"
              "&su=Q3%20%26%20next/steps&body=Hi%20Ann%2C%0Asee%20you");
    EXPECT_EQ(build_gmail_reply_url("18c2f"), "https://mail.google.com/mail/u/0/#all/18c2f");
    EXPECT_EQ(build_bulk_bcc_url({"a@x.org", "b@x.org"}, "Hello"),
              "https://mail.google.com/mail/?view=cm&fs=1&su=Hello&bcc=a@x.org,b@x.org");
}

TEST(GmailCompose, ChristmasGreetingFallsBackToEnglish) {
    EXPECT_EQ(build_christmas_email_url(std::string("a@x.org"), "klingon"),
              build_christmas_email_url(std::string("a@x.org"), "english"));
    // A language that has a template must not give the English link; otherwise the fallback above
    // would prove nothing.
    EXPECT_NE(build_christmas_email_url(std::string("a@x.org"), "polish"),
              build_christmas_email_url(std::string("a@x.org"), "english"));
    EXPECT_EQ(christmas_templates().at("polish").body.rfind("Szanowni Państwo,", 0), 0u);
}
