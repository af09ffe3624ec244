-- Richards: the operating-system task scheduler simulation (idle, worker, two handlers, two devices), 50 times.
local IDLE, WORK, HANDLER_A, HANDLER_B, DEV_A, DEV_B = 1, 2, 3, 4, 5, 6
local KIND_DEV, KIND_WORK = 1000, 1001
local PKT_BIT, WAIT_BIT, HOLD_BIT = 1, 2, 4

local tasktab, tasklist, tcb, taskid, v1, v2, qpktcount, holdcount

local function createTask(id, pri, wkq, state, fn, a, b)
  local t = {link = tasklist, id = id, pri = pri, wkq = wkq, state = state, fn = fn, v1 = a, v2 = b}
  tasktab[id] = t
  tasklist = t
end
local function pkt(link, id, kind)
  return {link = link, id = id, kind = kind, a1 = 0, a2 = {0, 0, 0, 0}}
end
local function waitTask()
  tcb.state = tcb.state | WAIT_BIT
  return tcb
end
local function holdSelf()
  holdcount = holdcount + 1
  tcb.state = tcb.state | HOLD_BIT
  return tcb.link
end
local function release(id)
  local t = tasktab[id]
  t.state = t.state & 0xFFFB
  if t.pri > tcb.pri then return t end
  return tcb
end
local function append(p, list)
  p.link = nil
  if list == nil then return p end
  local q = list
  while q.link ~= nil do q = q.link end
  q.link = p
  return list
end
local function qpkt(p)
  local t = tasktab[p.id]
  qpktcount = qpktcount + 1
  p.link, p.id = nil, taskid
  if t.wkq == nil then
    t.wkq = p
    t.state = t.state | PKT_BIT
    if t.pri > tcb.pri then return t end
  else
    t.wkq = append(p, t.wkq)
  end
  return tcb
end
local function idle(p)
  v2 = v2 - 1
  if v2 == 0 then return holdSelf() end
  if v1 & 1 == 0 then
    v1 = (v1 >> 1) & 32767
    return release(DEV_A)
  end
  v1 = ((v1 >> 1) & 32767) ~ 0xD008
  return release(DEV_B)
end
local function work(p)
  if p == nil then return waitTask() end
  v1 = HANDLER_A + HANDLER_B - v1
  p.id, p.a1 = v1, 0
  for i = 1, 4 do
    v2 = v2 + 1
    if v2 > 26 then v2 = 1 end
    p.a2[i] = 64 + v2
  end
  return qpkt(p)
end
local function handler(p)
  if p ~= nil then
    if p.kind == KIND_WORK then v1 = append(p, v1) else v2 = append(p, v2) end
  end
  if v1 ~= nil then
    local w = v1
    local count = w.a1
    if count > 3 then
      v1 = w.link
      return qpkt(w)
    end
    if v2 ~= nil then
      local d = v2
      v2 = d.link
      d.a1 = w.a2[count + 1]
      w.a1 = count + 1
      return qpkt(d)
    end
  end
  return waitTask()
end
local function device(p)
  if p ~= nil then
    v1 = p
    return holdSelf()
  end
  if v1 == nil then return waitTask() end
  local q = v1
  v1 = nil
  return qpkt(q)
end
local function schedule()
  while tcb ~= nil do
    local p = nil
    local s = tcb.state
    if s == PKT_BIT | WAIT_BIT then
      p = tcb.wkq
      tcb.wkq = p.link
      tcb.state = tcb.wkq ~= nil and PKT_BIT or 0
      s = tcb.state
    end
    if s == 0 or s == PKT_BIT then
      taskid, v1, v2 = tcb.id, tcb.v1, tcb.v2
      local nxt = tcb.fn(p)
      tcb.v1, tcb.v2 = v1, v2
      tcb = nxt
    else
      tcb = tcb.link
    end
  end
end
local function runOnce()
  tasktab, tasklist = {}, nil
  createTask(IDLE, 0, nil, 0, idle, 1, 10000)
  local wkq = pkt(pkt(nil, 0, KIND_WORK), 0, KIND_WORK)
  createTask(WORK, 1000, wkq, PKT_BIT | WAIT_BIT, work, HANDLER_A, 0)
  wkq = pkt(pkt(pkt(nil, DEV_A, KIND_DEV), DEV_A, KIND_DEV), DEV_A, KIND_DEV)
  createTask(HANDLER_A, 2000, wkq, PKT_BIT | WAIT_BIT, handler, nil, nil)
  wkq = pkt(pkt(pkt(nil, DEV_B, KIND_DEV), DEV_B, KIND_DEV), DEV_B, KIND_DEV)
  createTask(HANDLER_B, 3000, wkq, PKT_BIT | WAIT_BIT, handler, nil, nil)
  createTask(DEV_A, 4000, nil, WAIT_BIT, device, nil, nil)
  createTask(DEV_B, 5000, nil, WAIT_BIT, device, nil, nil)
  tcb = tasklist
  qpktcount, holdcount = 0, 0
  schedule()
  if qpktcount == 23246 and holdcount == 9297 then return (qpktcount + holdcount) % 256 end
  return 255
end
local answer = 0
for _ = 1, 50 do answer = runOnce() end
os.exit(answer)
