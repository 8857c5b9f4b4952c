#include <gtest/gtest.h>

#include <string>

#include "db/data_store.hpp"
#include "support/clients_fixtures.hpp"
#include "support/fixtures.hpp"

namespace {

using clients_fixtures::ClientsServer;
using clients_fixtures::get;
using clients_fixtures::insert_client;
using clients_fixtures::insert_plan;
using clients_fixtures::page_after;

class DocumentsHttp : public ClientsServer {};

TEST_F(DocumentsHttp, BothDocumentsShowInlineOrDownloadUnderTheirFileNames) {
    const long long client = insert_client({{"name", "Duze / Kumar*"}, {"gender", "female"}});
    const long long plan = insert_plan(client, {{"name", "Week one"}, {"days", 2}});
    const struct {
        std::string path;
        const char* file_name;
    } cases[] = {
        {"/clients/" + std::to_string(client) + "/consent.pdf", "Consent Form - Duze  Kumar.pdf"},
        {"/plans/" + std::to_string(plan) + "/pdf", "Week one.pdf"},
    };
    for (const auto& c : cases) {
        auto inline_res = server().client().Get(c.path);
        ASSERT_TRUE(inline_res) << c.path;
        EXPECT_EQ(inline_res->status, 200) << c.path;
        EXPECT_EQ(inline_res->get_header_value("Content-Type"), "application/pdf");
        EXPECT_EQ(inline_res->body.substr(0, 5), "%PDF-");
        const std::string shown = inline_res->get_header_value("Content-Disposition");
        EXPECT_EQ(shown.rfind("inline;", 0), 0u) << shown;
        EXPECT_NE(shown.find(c.file_name), std::string::npos) << shown;

        auto download = server().client().Get(c.path + "?download=1");
        ASSERT_TRUE(download);
        EXPECT_EQ(download->get_header_value("Content-Disposition").rfind("attachment;", 0), 0u);
    }
}

TEST_F(DocumentsHttp, TheClientPageThePlanViewAndThePlanListLinkTheDocuments) {
    const long long client = insert_client({{"name", "Asha"}});
    const long long plan = insert_plan(client, {{"name", "Week one"}, {"days", 7}});
    const std::string pdf = "href=\"/plans/" + std::to_string(plan) + "/pdf\"";
    const std::string client_page = get(server(), "/clients/" + std::to_string(client)).body;
    EXPECT_NE(client_page.find("href=\"/clients/" + std::to_string(client) + "/consent.pdf\""), std::string::npos);
    EXPECT_NE(client_page.find(pdf), std::string::npos) << "the client's Plans tab";
    for (const std::string path : {std::string("/plans"), "/plans/" + std::to_string(plan)}) {
        const auto a = get(server(), path);
        EXPECT_EQ(a.status, 200) << path;
        EXPECT_NE(a.body.find(pdf), std::string::npos) << path;
    }
}

TEST_F(DocumentsHttp, UnknownRecordsGoBackToTheirListWithANotice) {
    const struct {
        const char* path;
        const char* location;
        const char* notice;
    } cases[] = {
        {"/clients/4242/consent.pdf", "/clients", "Client not found."},
        {"/plans/4242/pdf", "/plans", "Plan not found."},
    };
    for (const auto& c : cases) {
        const auto a = get(server(), c.path);
        EXPECT_EQ(a.status, 302) << c.path;
        EXPECT_EQ(a.location.substr(0, a.location.find('?')), c.location) << c.path;
        if (std::string(c.location) == "/clients") EXPECT_NE(page_after(server(), a).find(c.notice), std::string::npos);
        else EXPECT_NE(a.cookie, "") << "the notice travels in the session";
    }
    // An id too long for a number is no record either, and never a server error.
    EXPECT_LT(get(server(), "/plans/99999999999999999999999/pdf").status, 500);
    EXPECT_LT(get(server(), "/clients/99999999999999999999999/consent.pdf").status, 500);
}

}  // namespace
