"""Richards: the operating-system task scheduler simulation (idle, worker, two handlers, two devices), 50 times."""
import sys

IDLE, WORK, HANDLER_A, HANDLER_B, DEV_A, DEV_B = 1, 2, 3, 4, 5, 6
KIND_DEV, KIND_WORK = 1000, 1001
PKT_BIT, WAIT_BIT, HOLD_BIT = 1, 2, 4


class Packet:
    def __init__(self, link, id, kind):
        self.link, self.id, self.kind, self.a1 = link, id, kind, 0
        self.a2 = [0, 0, 0, 0]


class Task:
    def __init__(self, link, id, pri, wkq, state, fn, v1, v2):
        self.link, self.id, self.pri, self.wkq, self.state = link, id, pri, wkq, state
        self.fn, self.v1, self.v2 = fn, v1, v2


class Richards:
    def create_task(self, id, pri, wkq, state, fn, v1, v2):
        t = Task(self.tasklist, id, pri, wkq, state, fn, v1, v2)
        self.tasktab[id] = t
        self.tasklist = t

    def wait_task(self):
        self.tcb.state |= WAIT_BIT
        return self.tcb

    def hold_self(self):
        self.holdcount += 1
        self.tcb.state |= HOLD_BIT
        return self.tcb.link

    def release(self, id):
        t = self.tasktab[id]
        t.state &= 0xFFFB
        return t if t.pri > self.tcb.pri else self.tcb

    def append(self, p, lst):
        p.link = None
        if lst is None:
            return p
        q = lst
        while q.link is not None:
            q = q.link
        q.link = p
        return lst

    def qpkt(self, p):
        t = self.tasktab[p.id]
        self.qpktcount += 1
        p.link, p.id = None, self.taskid
        if t.wkq is None:
            t.wkq = p
            t.state |= PKT_BIT
            if t.pri > self.tcb.pri:
                return t
        else:
            t.wkq = self.append(p, t.wkq)
        return self.tcb

    def idle(self, p):
        self.v2 -= 1
        if self.v2 == 0:
            return self.hold_self()
        if self.v1 & 1 == 0:
            self.v1 = (self.v1 >> 1) & 32767
            return self.release(DEV_A)
        self.v1 = ((self.v1 >> 1) & 32767) ^ 0xD008
        return self.release(DEV_B)

    def work(self, p):
        if p is None:
            return self.wait_task()
        self.v1 = HANDLER_A + HANDLER_B - self.v1
        p.id, p.a1 = self.v1, 0
        for i in range(4):
            self.v2 += 1
            if self.v2 > 26:
                self.v2 = 1
            p.a2[i] = 64 + self.v2
        return self.qpkt(p)

    def handler(self, p):
        if p is not None:
            if p.kind == KIND_WORK:
                self.v1 = self.append(p, self.v1)
            else:
                self.v2 = self.append(p, self.v2)
        if self.v1 is not None:
            w = self.v1
            count = w.a1
            if count > 3:
                self.v1 = w.link
                return self.qpkt(w)
            if self.v2 is not None:
                d = self.v2
                self.v2 = d.link
                d.a1 = w.a2[count]
                w.a1 = count + 1
                return self.qpkt(d)
        return self.wait_task()

    def device(self, p):
        if p is not None:
            self.v1 = p
            return self.hold_self()
        if self.v1 is None:
            return self.wait_task()
        q, self.v1 = self.v1, None
        return self.qpkt(q)

    def schedule(self):
        while self.tcb is not None:
            tcb = self.tcb
            p = None
            s = tcb.state
            if s == PKT_BIT | WAIT_BIT:
                p = tcb.wkq
                tcb.wkq = p.link
                tcb.state = PKT_BIT if tcb.wkq is not None else 0
                s = tcb.state
            if s == 0 or s == PKT_BIT:
                self.taskid, self.v1, self.v2 = tcb.id, tcb.v1, tcb.v2
                nxt = tcb.fn(self, p)
                tcb.v1, tcb.v2 = self.v1, self.v2
                self.tcb = nxt
            else:
                self.tcb = tcb.link

    def run_once(self):
        self.tasktab = [None] * 10
        self.tasklist = None
        self.create_task(IDLE, 0, None, 0, Richards.idle, 1, 10000)
        wkq = Packet(Packet(None, 0, KIND_WORK), 0, KIND_WORK)
        self.create_task(WORK, 1000, wkq, PKT_BIT | WAIT_BIT, Richards.work, HANDLER_A, 0)
        wkq = Packet(Packet(Packet(None, DEV_A, KIND_DEV), DEV_A, KIND_DEV), DEV_A, KIND_DEV)
        self.create_task(HANDLER_A, 2000, wkq, PKT_BIT | WAIT_BIT, Richards.handler, None, None)
        wkq = Packet(Packet(Packet(None, DEV_B, KIND_DEV), DEV_B, KIND_DEV), DEV_B, KIND_DEV)
        self.create_task(HANDLER_B, 3000, wkq, PKT_BIT | WAIT_BIT, Richards.handler, None, None)
        self.create_task(DEV_A, 4000, None, WAIT_BIT, Richards.device, None, None)
        self.create_task(DEV_B, 5000, None, WAIT_BIT, Richards.device, None, None)
        self.tcb = self.tasklist
        self.qpktcount = self.holdcount = 0
        self.schedule()
        ok = self.qpktcount == 23246 and self.holdcount == 9297
        return (self.qpktcount + self.holdcount) % 256 if ok else 255


answer = 0
for _ in range(50):
    answer = Richards().run_once()
sys.exit(answer)
