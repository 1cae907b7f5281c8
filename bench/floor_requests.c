/* The requests of the capture floor, sent as a small C client sends them: libcurl (the library
 * the program uses) over one kept HTTPS connection, each round's requests in sequence. The
 * requests and their bodies are prepared by bench/standin_requests.py, so that this client only
 * sends and times them.
 *
 *     floor_requests CA_FILE PAUSE_MS PLAN
 *
 * PLAN holds one request per line, "METHOD URL BODY_FILE|- STATUS[,STATUS]", and a line "round"
 * before each round. The first round is untimed (it makes the connection); every later one is
 * preceded by PAUSE_MS of idleness, as a capture's requests come after the machine idled, and
 * timed from its first request until its last answer. Prints one line:
 *     rounds=N ms=T1,T2,...
 * Exit 2 on a bad plan or a request that fails or gets another status.
 */
#define _POSIX_C_SOURCE 200809L
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define MAX_REQUESTS 64

struct request {
    char method[8];
    char *url;
    char *body;
    long body_size;
    long status[4];
    int statuses;
    int round;
};

static size_t discard(char *data, size_t size, size_t count, void *user) {
    (void)data;
    (void)user;
    return size * count;
}

static char *read_file(const char *path, long *size) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    if (fseek(f, 0, SEEK_END) != 0) { fclose(f); return NULL; }
    *size = ftell(f);
    rewind(f);
    char *data = malloc((size_t)*size + 1);
    if (!data || fread(data, 1, (size_t)*size, f) != (size_t)*size) { free(data); fclose(f); return NULL; }
    fclose(f);
    return data;
}

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: floor_requests CA_FILE PAUSE_MS PLAN\n");
        return 2;
    }
    const char *ca_file = argv[1];
    const long pause_ms = atol(argv[2]);
    FILE *plan = fopen(argv[3], "r");
    if (!plan) { fprintf(stderr, "floor_requests: cannot read %s\n", argv[3]); return 2; }
    static struct request requests[MAX_REQUESTS];
    int count = 0, rounds = 0;
    char line[4096];
    while (fgets(line, sizeof line, plan)) {
        line[strcspn(line, "\n")] = 0;
        if (!line[0]) continue;
        if (strcmp(line, "round") == 0) { ++rounds; continue; }
        if (count == MAX_REQUESTS || rounds == 0) { fprintf(stderr, "floor_requests: bad plan\n"); return 2; }
        char method[8], url[2048], body[1024], statuses[64];
        if (sscanf(line, "%7s %2047s %1023s %63s", method, url, body, statuses) != 4) {
            fprintf(stderr, "floor_requests: bad plan line: %s\n", line);
            return 2;
        }
        struct request *r = &requests[count++];
        strcpy(r->method, method);
        r->url = strdup(url);
        r->round = rounds;
        if (strcmp(body, "-") != 0) {
            r->body = read_file(body, &r->body_size);
            if (!r->body) { fprintf(stderr, "floor_requests: cannot read %s\n", body); return 2; }
        }
        for (char *s = strtok(statuses, ","); s && r->statuses < 4; s = strtok(NULL, ",")) r->status[r->statuses++] = atol(s);
    }
    fclose(plan);
    if (rounds < 2) { fprintf(stderr, "floor_requests: the plan needs an untimed round and a timed one\n"); return 2; }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *easy = curl_easy_init();
    struct curl_slist *headers = curl_slist_append(NULL, "Expect:");
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);

    printf("rounds=%d ms=", rounds - 1);
    int index = 0;
    for (int round = 1; round <= rounds; ++round) {
        if (round > 1) {
            struct timespec pause = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};
            nanosleep(&pause, NULL);
        }
        const double start = now_ms();
        for (; index < count && requests[index].round == round; ++index) {
            struct request *r = &requests[index];
            curl_easy_setopt(easy, CURLOPT_URL, r->url);
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, NULL);
            if (strcmp(r->method, "GET") != 0) {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r->body ? r->body : "");
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, r->body ? r->body_size : 0L);
                if (strcmp(r->method, "POST") != 0) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r->method);
            }
            const CURLcode code = curl_easy_perform(easy);
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            int expected = 0;
            for (int i = 0; i < r->statuses; ++i) expected |= status == r->status[i];
            if (code != CURLE_OK || !expected) {
                fprintf(stderr, "floor_requests: %s %s: %s, status %ld\n", r->method, r->url, curl_easy_strerror(code),
                        status);
                return 2;
            }
        }
        if (round > 1) printf("%s%.2f", round > 2 ? "," : "", now_ms() - start);
    }
    printf("\n");
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    curl_global_cleanup();
    return 0;
}
