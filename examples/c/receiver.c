/* receiver: waits for one message on a queue and prints its size and checksum.
 *
 *   receiver [ADDRESS [SECONDS]]    ADDRESS: node:sap (default 1:100), SECONDS: 10
 *
 * Every transport message goes to plait_gather, which keeps fragments until their
 * message is whole; then one call, plait_drop, releases all of them. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <plait.h>

/* Reads "node:sap" into *a; 0 on success, -1 for anything else. */
static int addr_parse(const char *text, tarn_addr *a)
{
    char *end;
    errno = 0;
    unsigned long node = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != ':' || node > 0xFFFFFFFFul)
        return -1;
    const char *sap_text = end + 1;
    unsigned long sap = strtoul(sap_text, &end, 0);
    if (errno != 0 || end == sap_text || *end != '\0' || sap > 0xFFFFFFFFul)
        return -1;
    a->node = (uint32_t)node;
    a->sap = (uint32_t)sap;
    return 0;
}

/* FNV-1a, 32 bits: a checksum both sides compute the same way. */
static uint32_t checksum(const unsigned char *p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

int main(int argc, char **argv)
{
    tarn_addr addr = {1, 100};
    long seconds = 10;
    if ((argc > 1 && addr_parse(argv[1], &addr) != 0) ||
        (argc > 2 && ((seconds = strtol(argv[2], NULL, 10)) <= 0 || seconds > 3600))) {
        fprintf(stderr, "usage: receiver [ADDRESS [SECONDS]]  (address as node:sap)\n");
        return 2;
    }
    tarn_q q;
    int rc = tarn_open(addr, &q);
    if (rc != 0) {
        fprintf(stderr, "receiver: cannot open %u:%u: %s\n", addr.node, addr.sap, strerror(-rc));
        return 1;
    }
    printf("receiver: listening on %u:%u\n", addr.node, addr.sap);
    fflush(stdout); /* a script may wait for this line before starting the sender */

    tarn_msg m;
    for (;;) {
        /* The time-out applies to each fragment: give up when the line goes quiet. */
        if (tarn_recv(q, &m, (int)(seconds * 1000)) != 0) {
            fprintf(stderr, "receiver: no message: %s\n", strerror(tarn_errno_get(q)));
            tarn_close(q);
            return 1;
        }
        uint32_t result = plait_gather(q, &m, NULL);
        if (result == PLAIT_OK)
            break; /* m completed its message and now stands for all of it */
        if (result != PLAIT_ERR_INCOMPLETE)
            plait_drop(q, &m); /* refused (e.g. not a plait message): still ours to release */
        /* PLAIT_ERR_INCOMPLETE: the library holds m; do not release it. */
    }

    const unsigned char *payload = plait_payload_get(q, &m);
    uint32_t size = plait_payload_size(q, &m);
    tarn_addr src = {0, 0};
    tarn_saddr_get(&m, &src);
    printf("receiver: %u bytes from %u:%u, checksum %08x\n", (unsigned)size, src.node, src.sap,
           (unsigned)checksum(payload, size));

    plait_drop(q, &m); /* releases every fragment of the message */
    tarn_close(q);
    return 0;
}
