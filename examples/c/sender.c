/* sender: sends one large message (1 MiB by default) to a receiver's queue.
 *
 *   sender [TO [FROM [BYTES]]]    TO, FROM: node:sap (default 1:100 and 2:100)
 *
 * plait cuts the payload into fragments that fit single transport messages; the
 * receiver gets it back whole. Both print the same checksum of the payload. */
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
    tarn_addr to = {1, 100}, from = {2, 100};
    unsigned long size = 1ul << 20;
    if ((argc > 1 && addr_parse(argv[1], &to) != 0) ||
        (argc > 2 && addr_parse(argv[2], &from) != 0) ||
        (argc > 3 && ((size = strtoul(argv[3], NULL, 0)) == 0 || size > 0x7FFFFFFFul))) {
        fprintf(stderr, "usage: sender [TO [FROM [BYTES]]]  (addresses as node:sap)\n");
        return 2;
    }

    /* A payload with a recognisable pattern, so a misplaced fragment would show. */
    unsigned char *data = malloc(size);
    if (data == NULL) {
        fprintf(stderr, "sender: out of memory\n");
        return 1;
    }
    for (unsigned long i = 0; i < size; ++i)
        data[i] = (unsigned char)(i * 31 + i / 4096);

    /* Every sender needs a queue of its own: replies and the transport's records come back
     * to it. The transport domain comes from TARN_DOMAIN (or "default"). */
    tarn_q q;
    int rc = tarn_open(from, &q);
    if (rc != 0) {
        fprintf(stderr, "sender: cannot open %u:%u: %s\n", from.node, from.sap, strerror(-rc));
        free(data);
        return 1;
    }

    /* One piece here; plait_send takes a list of pieces and sends them as one payload. */
    plait_iovec piece = {data, (uint32_t)size};
    uint32_t result = plait_send(q, to, 1, &piece, 1, NULL, NULL);
    if (result == PLAIT_OK)
        printf("sender: %lu bytes to %u:%u in %lu fragments, checksum %08x\n", size, to.node,
               to.sap, (size + PLAIT_MAX_FRAG_DATA - 1) / PLAIT_MAX_FRAG_DATA,
               (unsigned)checksum(data, size));
    else if ((result & ~PLAIT_ERR_TRANSPORT_MASK) == PLAIT_ERR_TRANSPORT)
        /* The transport's own errno: ECONNREFUSED when no queue is open at TO. */
        fprintf(stderr, "sender: send to %u:%u failed: %s\n", to.node, to.sap,
                strerror((int)(result & PLAIT_ERR_TRANSPORT_MASK)));
    else
        fprintf(stderr, "sender: send failed: %s (%s)\n", plait_result_text(result),
                plait_result_name(result));

    tarn_close(q);
    free(data);
    return result == PLAIT_OK ? 0 : 1;
}
