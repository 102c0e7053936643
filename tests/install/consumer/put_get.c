/*
 * put_get.c -- a C program outside the tree: puts one message on a queue
 * and gets it back through the installed mqi.h and libmqi.  Built as C11
 * with -pedantic, it is what proves the header is plain C.
 *
 * Usage: put_get QMGR QUEUE.  Exit status 0 when the message came back
 * whole, 1 with a line on standard error otherwise.
 */
#include <mqi.h>
#include <stdio.h>
#include <string.h>

/* Reports a failed call and gives the exit status for it. */
static int Failed(const char *call, MQLONG reason) {
  fprintf(stderr, "put_get: %s failed with reason %d\n", call, (int)reason);
  return 1;
}

int main(int argc, char **argv) {
  MQCHAR48 qmgr = {0};
  MQHCONN hconn = MQHC_UNUSABLE_HCONN;
  MQOD od = MQOD_DEFAULT;
  MQMD md = MQMD_DEFAULT;
  MQPMO pmo = MQPMO_DEFAULT;
  MQGMO gmo = MQGMO_DEFAULT;
  MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
  MQLONG cc = MQCC_OK, reason = MQRC_NONE, length = 0;
  char body[] = "hello from C";
  char buffer[64] = {0};

  if (argc != 3 || strlen(argv[1]) > sizeof qmgr || strlen(argv[2]) > sizeof od.ObjectName) {
    fprintf(stderr, "usage: put_get QMGR QUEUE\n");
    return 2;
  }
  memcpy(qmgr, argv[1], strlen(argv[1]));
  memcpy(od.ObjectName, argv[2], strlen(argv[2]));

  MQCONN(qmgr, &hconn, &cc, &reason);
  if (cc != MQCC_OK) return Failed("MQCONN", reason);
  MQOPEN(hconn, &od, MQOO_OUTPUT | MQOO_INPUT_AS_Q_DEF, &hobj, &cc, &reason);
  if (cc != MQCC_OK) return Failed("MQOPEN", reason);
  pmo.Options = MQPMO_NO_SYNCPOINT;
  MQPUT(hconn, hobj, &md, &pmo, (MQLONG)strlen(body), body, &cc, &reason);
  if (cc != MQCC_OK) return Failed("MQPUT", reason);
  md = (MQMD)MQMD_DEFAULT;
  gmo.Options = MQGMO_NO_SYNCPOINT;
  MQGET(hconn, hobj, &md, &gmo, (MQLONG)sizeof buffer, buffer, &length, &cc, &reason);
  if (cc != MQCC_OK) return Failed("MQGET", reason);
  if (length != (MQLONG)strlen(body) || memcmp(buffer, body, strlen(body)) != 0) {
    fprintf(stderr, "put_get: got %d bytes that are not the message put\n", (int)length);
    return 1;
  }
  MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &reason);
  if (cc != MQCC_OK) return Failed("MQCLOSE", reason);
  MQDISC(&hconn, &cc, &reason);
  if (cc != MQCC_OK) return Failed("MQDISC", reason);
  printf("put_get: %s\n", buffer);
  return 0;
}
