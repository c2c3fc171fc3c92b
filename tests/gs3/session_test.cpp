// What a session start needs: the credential check, the bucket listing and
// bucket creation, and the endpoints that reach no appliance.
#include <cctype>

#include "fixture.h"

using namespace gs3test;

class Sessions : public TransportTest {};

namespace {

// out takes the response even on failure, when it is null, so an earlier result is released either
// way.
ErrorResult get_service(gs3_client *client, ServicePtr &out) {
    RequestPtr request(gs3_init_get_service_request());
    gs3_list_all_my_buckets_result_response *response = nullptr;
    ErrorResult reply = take(gs3_get_service_request(client, request.get(), &response));
    out.reset(response);
    return reply;
}

// "2026-12-12T15:24:06.000Z": 9 stands for any digit.
bool is_iso8601_ms(const std::string &date) {
    // Each '9' matches any digit; every other character must match exactly.
    const std::string form = "9999-99-99T99:99:99.999Z";
    if (date.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        // The cast to unsigned char keeps isdigit defined for bytes above 0x7F.
        const bool ok = form[i] == '9' ? std::isdigit(static_cast<unsigned char>(date[i])) != 0 : date[i] == form[i];
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// An unknown access id gives InvalidAccessKeyId, while a known id with a wrong or empty secret
// gives SignatureDoesNotMatch. The refused resource is the service root, "/".
TEST_P(Sessions, RefusesUnknownAccessIdAndWrongSecret) {
    Lab lab;
    struct Case {
        const char *access_id;
        const char *secret;
        const char *error;
    };
    for (const Case &c :
         {Case{"AKNOBODY", "alice-secret", "InvalidAccessKeyId"},
          Case{"AKALICE", "bob-secret", "SignatureDoesNotMatch"}, Case{"AKALICE", "", "SignatureDoesNotMatch"}}) {
        SCOPED_TRACE(c.access_id);
        Client session(lab.endpoint(), c.access_id, c.secret);
        ServicePtr buckets;
        ErrorResult reply = get_service(session, buckets);
        EXPECT_TRUE(refused(reply, 403, c.error));
        EXPECT_EQ(buckets, nullptr);
        EXPECT_FALSE(reply.message.empty());
        EXPECT_EQ(reply.resource, "/");
        EXPECT_GT(reply.resource_id, 0u);
    }
}

// Only the caller's buckets are listed, sorted by name rather than by creation order.
TEST_P(Sessions, ServiceListsOnlyTheCallersBucketsByName) {
    Lab lab;
    Client alice = lab.alice(), bob = lab.bob();
    ASSERT_TRUE(put_bucket(alice, "zeta").ok);
    ASSERT_TRUE(put_bucket(alice, "alpha").ok);
    ASSERT_TRUE(put_bucket(bob, "bobs").ok);

    ServicePtr buckets;
    ASSERT_TRUE(get_service(alice, buckets).ok);
    ASSERT_EQ(buckets->num_buckets, 2u);
    EXPECT_EQ(text(buckets->buckets[0]->name), "alpha");
    EXPECT_EQ(text(buckets->buckets[1]->name), "zeta");
    EXPECT_TRUE(is_iso8601_ms(text(buckets->buckets[0]->creation_date))) << text(buckets->buckets[0]->creation_date);
    ASSERT_NE(buckets->owner, nullptr);
    EXPECT_EQ(text(buckets->owner->display_name), "alice");
    EXPECT_FALSE(text(buckets->owner->id).empty());

    // A second client with bob's credentials sees only his bucket, and reusing buckets releases
    // the earlier listing.
    Client fresh(lab.endpoint(), "AKBOB", "bob-secret");
    ASSERT_TRUE(get_service(fresh, buckets).ok);
    ASSERT_EQ(buckets->num_buckets, 1u);
    EXPECT_EQ(text(buckets->buckets[0]->name), "bobs");
}

// Bucket names are unique across all users. A slash or an empty name is rejected as invalid.
TEST_P(Sessions, BucketNamesAreTakenOnceAcrossUsers) {
    Lab lab;
    Client alice = lab.alice(), bob = lab.bob();
    ASSERT_TRUE(put_bucket(alice, "shared").ok);
    EXPECT_TRUE(refused(put_bucket(alice, "shared"), 409, "BucketAlreadyExists"));
    EXPECT_TRUE(refused(put_bucket(bob, "shared"), 409, "BucketAlreadyExists"));
    EXPECT_TRUE(refused(put_bucket(alice, "a/b"), 400, "InvalidBucketName"));
    EXPECT_TRUE(refused(put_bucket(alice, ""), 400, "InvalidBucketName"));
}

// A plain TEST, since the endpoints are given directly. A client is created even for an
// unreachable or malformed endpoint, and its request fails with GS3_ERROR_REQUEST_FAILED and no
// response.
TEST(Endpoints, WithoutAnApplianceFailWithoutAnswer) {
    Lab lab;
    for (const char *endpoint : {"mem://no-such-appliance", "http://localhost:1", "bogus"}) {
        SCOPED_TRACE(endpoint);
        Client session(endpoint, "AKALICE", "alice-secret");
        ASSERT_NE(session.get(), nullptr);
        ServicePtr buckets;
        EXPECT_TRUE(failed(get_service(session, buckets), GS3_ERROR_REQUEST_FAILED));
        EXPECT_EQ(buckets, nullptr);
    }
}

// A name can be registered only once. After unregistering, an existing session can no longer reach
// the appliance, and a second unregister reports false.
TEST(Endpoints, UnregisteredApplianceIsNoLongerReached) {
    auto appliance = granary::Appliance::create();
    ASSERT_TRUE(appliance->add_user("carol", "AKCAROL", "carol-secret"));
    ASSERT_TRUE(granary::register_appliance("transient", appliance));
    EXPECT_FALSE(granary::register_appliance("transient", granary::Appliance::create()));
    Client session("mem://transient", "AKCAROL", "carol-secret");
    ServicePtr buckets;
    EXPECT_TRUE(get_service(session, buckets).ok);
    EXPECT_TRUE(granary::unregister_appliance("transient"));
    EXPECT_TRUE(failed(get_service(session, buckets), GS3_ERROR_REQUEST_FAILED));
    EXPECT_FALSE(granary::unregister_appliance("transient"));
}

// add_user rejects a repeated user name as well as a repeated access id.
TEST_P(Sessions, AdminRefusesDuplicateUsers) {
    Lab lab;
    EXPECT_FALSE(lab->add_user("alice", "AKOTHER", "x"));
    EXPECT_FALSE(lab->add_user("someone", "AKALICE", "x"));
    EXPECT_TRUE(lab->add_user("carol", "AKCAROL", "x"));
}

OVER_BOTH_TRANSPORTS(Sessions);
