/* Richards: the operating-system task scheduler simulation (idle, worker, two handlers, two devices), 50 times. */
#include <stdlib.h>

enum { idleId = 1, workId = 2, handlerAId = 3, handlerBId = 4, devAId = 5, devBId = 6 };
enum { kindDev = 1000, kindWork = 1001, bufSize = 3 };
enum { pktBit = 1, waitBit = 2, holdBit = 4 };

/* In a work packet a1 is the index of the next character in a2; in a device packet it carries one
   character. */
struct Packet { struct Packet* link; int id, kind, a1; int a2[bufSize + 1]; };
struct Task;
typedef struct Task* (*TaskFn)(struct Packet*);
struct Task { struct Task* link; int id, pri; struct Packet* wkq; int state; TaskFn fn; long v1, v2; };

static struct Task* tasktab[11];
static struct Task* tasklist;
static struct Task* tcb;
static int taskid, qpktcount, holdcount;
/* Working copies of the running task's v1 and v2: schedule loads them before calling fn and stores
   them back afterwards, so task functions change these and not the fields. */
static long v1, v2;

/* Puts the task at the head of the list. Creating tasks in rising priority therefore leaves the
   highest priority first, the order in which schedule walks them. */
static void createtask(int id, int pri, struct Packet* wkq, int state, TaskFn fn, long a, long b) {
    struct Task* t = malloc(sizeof *t);
    tasktab[id] = t;
    t->link = tasklist, t->id = id, t->pri = pri, t->wkq = wkq, t->state = state, t->fn = fn, t->v1 = a, t->v2 = b;
    tasklist = t;
}
static struct Packet* pkt(struct Packet* link, int id, int kind) {
    struct Packet* p = calloc(1, sizeof *p);
    p->link = link, p->id = id, p->kind = kind;
    return p;
}
/* Answers the same task, so schedule looks at it again and hands it a packet if one is already
   queued. */
static struct Task* waitTask(void) { tcb->state |= waitBit; return tcb; }
static struct Task* holdself(void) { ++holdcount; tcb->state |= holdBit; return tcb->link; }
static struct Task* release(int id) {
    struct Task* t = tasktab[id];
    t->state &= ~holdBit;
    return t->pri > tcb->pri ? t : tcb;
}
static void append(struct Packet* p, struct Packet** ptr) {
    p->link = 0;
    while (*ptr) ptr = &(*ptr)->link;
    *ptr = p;
}
/* On entry p->id names the receiver; it is replaced by the sender's id, so a receiver that passes
   the packet to qpkt unchanged sends it back. Only a packet entering an empty queue sets pktBit
   and can switch to a task of higher priority. */
static struct Task* qpkt(struct Packet* p) {
    struct Task* t = tasktab[p->id];
    qpktcount++;
    p->link = 0, p->id = taskid;
    if (!t->wkq) {
        t->wkq = p;
        t->state |= pktBit;
        if (t->pri > tcb->pri) return t;
    } else {
        append(p, &t->wkq);
    }
    return tcb;
}
/* Counts v2 down and holds itself at zero. Until then the low bit of v1 picks the device to
   release: 1 is odd, so v1 becomes 0xD008 and device B is released; that is even, so device A
   comes next. */
static struct Task* idlefn(struct Packet* p) {
    (void)p;
    if (--v2 == 0) return holdself();
    if ((v1 & 1) == 0) { v1 = (v1 >> 1) & 32767; return release(devAId); }
    v1 = ((v1 >> 1) & 32767) ^ 0xD008;
    return release(devBId);
}
static struct Task* workfn(struct Packet* p) {
    if (!p) return waitTask();
    /* Alternates between the two handlers: 3 + 4 - 3 gives 4, then 3 again. */
    v1 = handlerAId + handlerBId - v1;
    p->id = (int)v1, p->a1 = 0;
    for (int i = 0; i <= bufSize; i++) {
        if (++v2 > 26) v2 = 1;
        p->a2[i] = 'A' - 1 + (int)v2;
    }
    return qpkt(p);
}
static struct Task* handlerfn(struct Packet* p) {
    /* For a handler, v1 and v2 are the heads of its lists of waiting work and device packets. */
    struct Packet **work = (struct Packet**)&v1, **dev = (struct Packet**)&v2;
    if (p) append(p, p->kind == kindWork ? work : dev);
    if (*work) {
        struct Packet* w = *work;
        int count = w->a1;
        /* After characters 0 to 3 the work packet is used up and goes back to its sender. */
        if (count > bufSize) { *work = w->link; return qpkt(w); }
        if (*dev) {
            struct Packet* d = *dev;
            *dev = d->link;
            d->a1 = w->a2[count];
            w->a1 = count + 1;
            return qpkt(d);
        }
    }
    return waitTask();
}
/* A packet is kept in v1 while the task holds itself; once released, it is called without a packet
   and sends the kept one back. */
static struct Task* devfn(struct Packet* p) {
    if (!p) {
        if (!v1) return waitTask();
        p = (struct Packet*)v1;
        v1 = 0;
        return qpkt(p);
    }
    v1 = (long)p;
    return holdself();
}
static void schedule(void) {
    while (tcb) {
        struct Packet* p = 0;
        int s = tcb->state;
        /* A waiting task with a packet takes it and becomes runnable; pktBit stays set only if
           more are queued. */
        if (s == (pktBit | waitBit)) {
            p = tcb->wkq;
            tcb->wkq = p->link;
            tcb->state = tcb->wkq ? pktBit : 0;
            s = tcb->state;
        }
        if (s == 0 || s == pktBit) {
            taskid = tcb->id, v1 = tcb->v1, v2 = tcb->v2;
            struct Task* next = tcb->fn(p);
            /* Must come before tcb changes, since the values belong to the task that just ran. */
            tcb->v1 = v1, tcb->v2 = v2;
            tcb = next;
        } else {
            tcb = tcb->link;
        }
    }
}
int main(void) {
    int answer = 0;
    for (int r = 0; r < 50; r++) {
        tasklist = 0;
        createtask(idleId, 0, 0, 0, idlefn, 1, 10000);
        struct Packet* wkq = pkt(pkt(0, 0, kindWork), 0, kindWork);
        createtask(workId, 1000, wkq, pktBit | waitBit, workfn, handlerAId, 0);
        wkq = pkt(pkt(pkt(0, devAId, kindDev), devAId, kindDev), devAId, kindDev);
        createtask(handlerAId, 2000, wkq, pktBit | waitBit, handlerfn, 0, 0);
        wkq = pkt(pkt(pkt(0, devBId, kindDev), devBId, kindDev), devBId, kindDev);
        createtask(handlerBId, 3000, wkq, pktBit | waitBit, handlerfn, 0, 0);
        createtask(devAId, 4000, 0, waitBit, devfn, 0, 0);
        createtask(devBId, 5000, 0, waitBit, devfn, 0, 0);
        tcb = tasklist;
        qpktcount = holdcount = 0;
        schedule();
        answer = (qpktcount == 23246 && holdcount == 9297) ? (qpktcount + holdcount) % 256 : 255;
    }
    return answer;
}
