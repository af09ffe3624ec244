// Sockets run from Smalltalk on the loopback: one image as server and client, Python peers both ways, load, faults.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "support/runProgram.h"

namespace {

// Failure code k of the engine's stand-ins is -(k + 1): -4 bad argument, -5 code 4, -10 an OS
// failure, -11 not found. Every program answers 0, or the number of the step that went wrong.
const char* const kSocketsSource = R"ST(Object subclass: #Sockets
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Socket methodsFor: 'files'!
primFileClose
	<primitive: 651 error: ec>
	^ec! !
!Sockets class methodsFor: 'helpers'!
pattern: n
	| b |
	b := ByteArray new: n.
	1 to: n do: [:i | b at: i put: i * 7 + (i // 256) \\ 256].
	^b!
send: data on: aSocket then: aSemaphore
	[(aSocket send: data) ifFalse: [Smalltalk exit: 99].
	 aSemaphore signal] fork!
pairOn: server
	"A connected pair {client. accepted}, or nil."
	| client accepted done |
	done := Semaphore new.
	[accepted := server accept. done signal] fork.
	client := Socket tcp.
	(client connectTo: (SocketAddress loopbackPort: server localPort)) ifFalse: [^nil].
	done wait.
	accepted isNil ifTrue: [^nil].
	^Array with: client with: accepted!
server
	| s |
	s := Socket tcp.
	(s listenOn: 0 backlog: 8) ifFalse: [^nil].
	^s! !
!Sockets class methodsFor: 'programs'!
loopback
	"Buffers of many sizes both ways through the generic descriptor primitives, the engine idle between notices."
	| server pair client conn sent data got step |
	Socket startUp ifFalse: [^1].
	server := self server.
	server isNil ifTrue: [^2].
	(server localPort between: 1 and: 65535) ifFalse: [^3].
	pair := self pairOn: server.
	pair isNil ifTrue: [^4].
	client := pair at: 1.
	conn := pair at: 2.
	sent := Semaphore new.
	step := 10.
	#(1 2 3 100 1460 4096 65536 1000000 3000000) do: [:n |
		data := self pattern: n.
		self send: data on: client then: sent.
		got := ByteArray new: n.
		(conn receiveAll: n into: got) = n ifFalse: [^step].
		got = data ifFalse: [^step + 1].
		sent wait.
		step := step + 2].
	data := self pattern: 70000.
	self send: data on: conn then: sent.
	got := ByteArray new: 70000.
	((client receiveAll: 70000 into: got) = 70000 and: [got = data]) ifFalse: [^40].
	sent wait.
	(client send: 'ten bytes.') ifFalse: [^41].
	[conn primAvailable < 10] whileTrue: [conn waitForRead].
	conn primAvailable = 10 ifFalse: [^42].
	got := String new: 10.
	((conn receiveInto: got from: 1 count: 10) = 10 and: [got = 'ten bytes.']) ifFalse: [^43].
	(client close == client and: [conn close == conn and: [server close == server]]) ifFalse: [^44].
	(client isOpen or: [conn isOpen]) ifTrue: [^45].
	^0!
busy
	"A transfer while a lower-priority process runs: the receiver waits first; the other process
	 spins, then sends, then spins again, so notices arrive through the poll, not the idle wait."
	| server pair client count stop data got |
	Socket startUp ifFalse: [^1].
	server := self server.
	pair := self pairOn: server.
	pair isNil ifTrue: [^2].
	client := pair at: 1.
	count := 0.
	stop := false.
	data := self pattern: 300000.
	[[count < 200000] whileTrue: [count := count + 1].
	 (client send: data) ifFalse: [Smalltalk exit: 99].
	 [stop] whileFalse: [count := count + 1]] forkAt: Processor activePriority - 1.
	got := ByteArray new: 300000.
	((pair at: 2) receiveAll: 300000 into: got) = 300000 ifFalse: [^3].
	got = data ifFalse: [^4].
	stop := true.
	count >= 200000 ifFalse: [^5].
	^0!
datagrams
	"UDP: a receive with nothing waiting blocks and waits for the next notice; the sender's address comes back."
	| a b address buffer sem r |
	Socket startUp ifFalse: [^1].
	a := Socket udp.
	b := Socket udp.
	((a bindTo: (SocketAddress loopbackPort: 0)) and: [b bindTo: (SocketAddress loopbackPort: 0)]) ifFalse: [^2].
	address := SocketAddress new: 20.
	1 to: 20 do: [:i | address at: i put: 255].
	buffer := ByteArray new: 100.
	((a primReceiveFrom: address into: buffer from: 1 count: 100 flags: 0) = -10 and: [a error = 10035]) ifFalse: [^3].
	sem := Semaphore new.
	(a primRegister: sem write: false) == false ifFalse: [^4].
	(b primSendTo: (SocketAddress loopbackPort: a localPort) buffer: 'hello' from: 1 count: 5 flags: 0) = 5 ifFalse: [^5].
	sem wait.
	r := a primReceiveFrom: address into: buffer from: 3 count: 98 flags: 0.
	r = 5 ifFalse: [^6].
	((buffer copyFrom: 3 to: 7) = #[104 101 108 108 111] and: [(buffer at: 1) = 0]) ifFalse: [^7].
	(address port = b localPort and: [address hostBytes = #[127 0 0 1]]) ifFalse: [^8].
	((address copyFrom: 17 to: 20) = #[0 0 0 0]) ifFalse: [^9].
	(a primRegister: sem write: false) == false ifFalse: [^10].
	a close. b close.
	^0!
registration
	"What registering a Semaphore or nil answers before and after a notice, and for a file."
	| fresh server pair conn sem holder file accessor |
	Socket startUp ifFalse: [^1].
	fresh := Socket tcp.
	(fresh primRegister: Semaphore new write: false) == false ifFalse: [^2].
	(fresh primRegister: nil write: true) == false ifFalse: [^3].
	fresh error isNil ifFalse: [^4].
	server := self server.
	pair := self pairOn: server.
	conn := pair at: 2.
	((pair at: 1) send: 'abc') ifFalse: [^5].
	conn waitForRead.
	(conn primRegister: nil write: false) == true ifFalse: [^6].
	sem := Semaphore new.
	(conn primRegister: sem write: false) == true ifFalse: [^7].
	sem excessSignals = 1 ifFalse: [^8].
	(conn receiveInto: (ByteArray new: 3) from: 1 count: 3) = 3 ifFalse: [^9].
	(conn primRegister: sem write: false) == false ifFalse: [^10].
	holder := ErrorHolder new.
	file := self open: 'ntSocketsReg.txt' access: 2 creation: 1 holder: holder.
	file class == ByteArray ifFalse: [^11].
	accessor := Socket onDescriptor: file.
	(accessor primRegister: sem write: false) == false ifFalse: [^12].
	(accessor primRegister: sem write: true) == false ifFalse: [^13].
	accessor primFileClose == accessor ifFalse: [^14].
	^0!
slotZero
	"The listening socket takes registry slots 63 and 62, thirty datagram sockets 61 to 2, so the
	 client's write direction holds slot 0: its connect is signalled through that slot."
	| server udp pair |
	Socket startUp ifFalse: [^1].
	server := self server.
	udp := OrderedCollection new.
	30 timesRepeat: [udp add: Socket udp].
	(udp allSatisfy: [:each | each notNil]) ifFalse: [^2].
	pair := self pairOn: server.
	pair isNil ifTrue: [^3].
	((pair at: 1) send: 'x') ifFalse: [^4].
	((pair at: 2) receiveInto: (ByteArray new: 1) from: 1 count: 1) = 1 ifFalse: [^5].
	^0!
leftOpen
	"Quits with a listening socket and a connected pair still open: the way out closes them. The
	bytes are sent by a process that runs only once the receive waits, so a read notice always
	signals a registered Semaphore."
	| server pair sent |
	Socket startUp ifFalse: [^1].
	server := self server.
	pair := self pairOn: server.
	pair isNil ifTrue: [^2].
	sent := true.
	[sent := (pair at: 1) send: 'abc'] fork.
	((pair at: 2) receiveInto: (ByteArray new: 3) from: 1 count: 3) = 3 ifFalse: [^4].
	sent ifFalse: [^3].
	^0!
open: name access: access creation: creation holder: holder
	<primitive: 650 error: ec>
	^ec!
faults
	"Refused connections, a peer that closes mid-transfer, a closed socket, a port in use, an unknown host."
	| tmp port client server pair conn buffer big other |
	Socket startUp ifFalse: [^1].
	tmp := Socket tcp.
	(tmp bindTo: (SocketAddress loopbackPort: 0)) ifFalse: [^2].
	port := tmp localPort.
	tmp close.
	client := Socket tcp.
	(client connectTo: (SocketAddress loopbackPort: port)) ifTrue: [^3].
	client error = 10061 ifFalse: [^4].
	(client primPeerAddress = -10 and: [client error = 10057]) ifFalse: [^5].
	client close.
	server := self server.
	pair := self pairOn: server.
	conn := pair at: 2.
	((pair at: 1) send: (self pattern: 1000)) ifFalse: [^6].
	(pair at: 1) close.
	buffer := ByteArray new: 5000.
	(conn receiveAll: 5000 into: buffer) = 1000 ifFalse: [^7].
	(conn receiveInto: buffer from: 1 count: 10) = 0 ifFalse: [^8].
	big := self pattern: 4000000.
	(conn send: big) ifTrue: [^9].
	(conn error notNil and: [conn error ~= 10035]) ifFalse: [^10].
	conn close == conn ifFalse: [^11].
	((conn primRead: buffer from: 1 count: 10) = -4 and: [conn error = 22]) ifFalse: [^12].
	((conn primWrite: buffer from: 1 count: 10) = -4 and: [conn error = 22]) ifFalse: [^13].
	(conn close = -5 and: [conn error = 9]) ifFalse: [^14].
	(conn primAccept = -4 and: [conn error = -5]) ifFalse: [^15].
	((conn primRegister: Semaphore new write: false) = -4 and: [conn error = 22]) ifFalse: [^16].
	(conn primAtMark = -5 and: [conn error = 9]) ifFalse: [^17].
	other := Socket tcp.
	((other bindTo: (SocketAddress loopbackPort: server localPort)) not and: [other error = 10048]) ifFalse: [^18].
	(Socket hostAddressOf: '999.999.999.999') = -11 ifFalse: [^19].
	^0!
badArguments
	"Wrong argument classes and shapes for every primitive: error slots and failure codes, never a crash."
	| holder s addr forged bad r |
	Socket startUp ifFalse: [^1].
	(Socket primCreate: 2 type: 1 protocol: 6 holder: Object new) = -4 ifFalse: [^2].
	holder := ErrorHolder new.
	((Socket primCreate: 'x' type: 1 protocol: 6 holder: holder) = -4 and: [holder code = 22]) ifFalse: [^3].
	holder := ErrorHolder new.
	((Socket primCreate: 12345 type: 1 protocol: 6 holder: holder) = -10 and: [holder code = 10047]) ifFalse: [^4].
	(Socket primStartUp: (Array with: SocketAddress with: SocketAddress)) = -4 ifFalse: [^5].
	(Socket primStartUp: (Array with: Object)) = -4 ifFalse: [^6].
	(Socket primStartUp: 3) = -4 ifFalse: [^7].
	(Socket primStartUp: (Array with: SocketAddress)) == Socket ifFalse: [^8].
	s := Socket tcp.
	((s primBind: 3) = -4 and: [s error = -5]) ifFalse: [^9].
	((s primBind: #[2 0] copy) = -10 and: [s error = 10014]) ifFalse: [^10].
	((s primListen: nil) = -4 and: [s error = -5]) ifFalse: [^11].
	((s primConnect: (ByteArray new: 8)) = -4 and: [s error = -5]) ifFalse: [^12].
	addr := SocketAddress new: 16.
	((s primReceiveFrom: addr into: (ByteArray new: 10) from: 0 count: 5 flags: 0) = -4 and: [s error = -5]) ifFalse: [^13].
	((s primReceiveFrom: addr into: (ByteArray new: 10) from: 1 count: 11 flags: 0) = -4 and: [s error = -5]) ifFalse: [^14].
	((s primReceiveFrom: addr into: (Array new: 10) from: 1 count: 5 flags: 0) = -4 and: [s error = -5]) ifFalse: [^15].
	((s primReceiveFrom: 3 into: (ByteArray new: 10) from: 1 count: 5 flags: nil) = -4 and: [s error = -5]) ifFalse: [^16].
	((s primSendTo: addr buffer: (ByteArray new: 10) from: 5 count: 7 flags: 0) = -4 and: [s error = -5]) ifFalse: [^17].
	((s primShutdown: 'x') = -4 and: [s error = -5]) ifFalse: [^18].
	((s primLevel: 65535 option: 4 value: Object new) = -4 and: [s error = -5]) ifFalse: [^19].
	((s primLevel: 65535 option: 4 value: 1.5) = -4 and: [s error = -5]) ifFalse: [^42].
	((s primLevel: 65535 option: 4 value: 1) == s and: [s error isNil]) ifFalse: [^20].
	((s primLevel: nil option: 4103) = -4 and: [s error = -5]) ifFalse: [^21].
	r := s primLevel: 65535 option: 4103.
	(r class == ByteArray and: [r size = 4]) ifFalse: [^22].
	((s primRegister: Object new write: false) = -4 and: [s error = 22]) ifFalse: [^23].
	((s primRegister: nil write: 3) = -4 and: [s error = 22]) ifFalse: [^24].
	forged := Socket onDescriptor: #[1 2 3 4] copy.
	(forged primAccept = -4 and: [forged error = -5]) ifFalse: [^25].
	(forged primLocalAddress = -4 and: [forged error = -5]) ifFalse: [^26].
	(forged primPeerAddress = -5 and: [forged error = 9]) ifFalse: [^27].
	(forged primAtMark = -5 and: [forged error = 9]) ifFalse: [^28].
	(forged close = -5 and: [forged error = 9]) ifFalse: [^29].
	((forged primRead: (ByteArray new: 4) from: 1 count: 4) = -4 and: [forged error = 22]) ifFalse: [^30].
	bad := Socket new.
	(bad close = -5 and: [bad error = 9]) ifFalse: [^31].
	(bad primAccept = -4 and: [bad error = -5]) ifFalse: [^32].
	(Socket hostAddressOf: 3) = -4 ifFalse: [^33].
	(Socket hostAddressOf: (String new: 300)) = -4 ifFalse: [^34].
	(Socket hostNameAt: #[127 0]) = -4 ifFalse: [^35].
	(Socket hostNameAt: 'abcd') = -4 ifFalse: [^36].
	(Socket protocolNameOf: 'x') = -4 ifFalse: [^37].
	(Socket serviceNameAt: #[0 80]) = -4 ifFalse: [^38].
	(Socket protocolNumberOf: nil) = -4 ifFalse: [^39].
	(Socket servicePortOf: 5) = -4 ifFalse: [^40].
	s close == s ifFalse: [^41].
	^0!
emptyStartUp
	"Start-ups given an empty Array fail with a bad argument and start nothing; the proper start-up
	after them gives working sockets, and the program quits with them open."
	| pair got |
	(Socket primStartUp: Array new) = -4 ifFalse: [^1].
	(Socket primStartUp: #()) = -4 ifFalse: [^2].
	Socket startUp ifFalse: [^3].
	pair := self pairOn: self server.
	pair isNil ifTrue: [^4].
	((pair at: 1) send: 'hello') ifFalse: [^5].
	got := String new: 5.
	((pair at: 2) receiveAll: 5 into: got) = 5 ifFalse: [^6].
	got = 'hello' ifFalse: [^7].
	^0!
names
	"The name service for the loopback names only: no lookup leaves the machine."
	Socket startUp ifFalse: [^1].
	(Socket hostAddressOf: 'localhost') = #[127 0 0 1] ifFalse: [^2].
	(Socket hostAddressOf: '127.0.0.1') = #[127 0 0 1] ifFalse: [^3].
	(Socket protocolNumberOf: 'tcp') = 6 ifFalse: [^4].
	(Socket servicePortOf: 'http') = #[0 80] ifFalse: [^5].
	(Socket hostNameAt: #[127 0 0 1]) = 'localhost' ifFalse: [^6].
	(Socket protocolNameOf: 17) = 'udp' ifFalse: [^7].
	(Socket serviceNameAt: #[0 80 0 0]) = 'http' ifFalse: [^8].
	(Socket localHostName isString and: [Socket localHostName size > 0]) ifFalse: [^9].
	^0! !
)ST";

// The peer programs: they fetch from, serve, and load a Python peer on the port the test chose.
const char* const kPeerSource = R"ST(Object subclass: #Peer
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Behavior methodsFor: 'enumerating'!
someInstance
	<primitive: 77>
	^nil! !
!Object methodsFor: 'enumerating'!
nextInstance
	<primitive: 78>
	^nil! !
!Peer class methodsFor: 'helpers'!
crlf
	^String with: (Character value: 13) with: (Character value: 10)!
patternAt: i
	"Byte i (from 1) of the file the test serves."
	^(i - 1) * 7 + ((i - 1) // 256) \\ 256!
headerEndIn: buffer size: n
	"The index of the last byte of the first empty line, or 0."
	4 to: n do: [:i |
		((buffer at: i - 3) = 13 and: [(buffer at: i - 2) = 10 and: [(buffer at: i - 1) = 13 and: [(buffer at: i) = 10]]])
			ifTrue: [^i]].
	^0!
echoOn: aSocket then: aSemaphore
	[self echo: aSocket. aSemaphore signal] forkAt: Processor activePriority - 1!
echo: aSocket
	"Processes of one priority take turns only when one waits or yields: when the machine is slow
	the next message is already there at every receive, so each echo yields after its send, as a
	server of many clients must, or one client would be served to its end while the others wait."
	| buffer n |
	buffer := ByteArray new: 4096.
	[n := aSocket receiveInto: buffer from: 1 count: 4096.
	 n notNil and: [n > 0]] whileTrue: [
		(aSocket sendFrom: buffer from: 1 count: n) ifFalse: [Smalltalk exit: 98].
		Processor yield].
	n isNil ifTrue: [Smalltalk exit: 97].
	aSocket close!
freeRegistry
	| a |
	a := Array someInstance.
	[a notNil] whileTrue: [
		(a size >= 512 and: [a allSatisfy: [:e | e isInteger]]) ifTrue: [^true].
		a := a nextInstance].
	^false! !
!Peer class methodsFor: 'programs'!
fetch
	"GET /payload.bin from the HTTP server at PORT and check every byte of the body."
	| s request buffer total n start |
	Socket startUp ifFalse: [^1].
	s := Socket tcp.
	(s connectTo: (SocketAddress loopbackPort: PORT)) ifFalse: [^2].
	request := 'GET /payload.bin HTTP/1.0' , self crlf , 'Host: 127.0.0.1' , self crlf , self crlf.
	(s send: request) ifFalse: [^3].
	buffer := ByteArray new: SIZE + 4096.
	total := 0.
	[n := s receiveInto: buffer from: total + 1 count: buffer size - total.
	 n notNil and: [n > 0]] whileTrue: [total := total + n].
	n isNil ifTrue: [^4].
	s close.
	((buffer copyFrom: 1 to: 12) = 'HTTP/1.0 200' asByteArrayForTest) ifFalse: [^5].
	start := self headerEndIn: buffer size: total.
	start = 0 ifTrue: [^6].
	total - start = SIZE ifFalse: [^7].
	1 to: SIZE do: [:i | (buffer at: start + i) = (self patternAt: i) ifFalse: [^8]].
	^0!
serve
	"Accept one client at PORT, read until it half-closes, answer every byte plus one, close."
	| server conn buffer total n |
	Socket startUp ifFalse: [^1].
	server := Socket tcp.
	(server listenOn: PORT backlog: 4) ifFalse: [^2].
	conn := server accept.
	conn isNil ifTrue: [^3].
	buffer := ByteArray new: SIZE + 1.
	total := conn receiveAll: SIZE + 1 into: buffer.
	total = SIZE ifFalse: [^4].
	1 to: SIZE do: [:i |
		(buffer at: i) = (self patternAt: i) ifFalse: [^5].
		buffer at: i put: (buffer at: i) + 1 \\ 256].
	(conn sendFrom: buffer from: 1 count: SIZE) ifFalse: [^6].
	conn close.
	server close.
	^0!
echo
	"An echo server at PORT for COUNT concurrent clients; every descriptor and registry slot comes back."
	| server done sockets c |
	Socket startUp ifFalse: [^1].
	server := Socket tcp.
	(server listenOn: PORT backlog: 200) ifFalse: [^2].
	done := Semaphore new.
	sockets := OrderedCollection new.
	COUNT timesRepeat: [
		c := server accept.
		c isNil ifTrue: [^3].
		sockets add: c.
		self echoOn: c then: done].
	self freeRegistry ifTrue: [^6].
	COUNT timesRepeat: [done wait].
	server close.
	(sockets anySatisfy: [:each | each isOpen]) ifTrue: [^4].
	self freeRegistry ifFalse: [^5].
	^0! !
!String methodsFor: 'testing'!
asByteArrayForTest
	| b |
	b := ByteArray new: self size.
	1 to: self size do: [:i | b at: i put: (self at: i) value].
	^b! !
)ST";

// Serves the files of a folder over HTTP on a port of its own choice, written to a file, for a
// number of requests; each wait for a request ends after 20 s.
const char* const kHttpServerScript = R"PY(import functools, http.server, os, sys
root, port_file, requests = sys.argv[1], sys.argv[2], int(sys.argv[3])
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=root))
server.timeout = 20
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + '.tmp', port_file)
for _ in range(requests):
    server.handle_request()
server.server_close()
)PY";

// Connects (retrying while the server starts), sends the pattern, half-closes, and checks that
// every byte comes back plus one; writes "ok" or what went wrong.
const char* const kClientScript = R"PY(import os, socket, sys, time
port, size, result = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def answer(text):
    with open(result + '.tmp', 'w') as f:
        f.write(text)
    os.replace(result + '.tmp', result)
data = bytes(((i * 7) + (i // 256)) % 256 for i in range(size))
deadline = time.time() + 30
while True:
    try:
        s = socket.create_connection(('127.0.0.1', port), timeout=30)
        break
    except OSError:
        if time.time() > deadline:
            answer('no connection'); sys.exit(1)
        time.sleep(0.1)
s.sendall(data)
s.shutdown(socket.SHUT_WR)
got = bytearray()
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    got += chunk
s.close()
want = bytes((b + 1) % 256 for b in data)
answer('ok' if bytes(got) == want else 'bad reply of %d bytes' % len(got))
)PY";

// COUNT clients connect at once (retrying while the server starts), wait for one another, then
// each sends MESSAGES messages of varying length and checks that each comes back unchanged.
const char* const kLoadScript = R"PY(import os, socket, sys, threading, time
port, count, messages, result = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
barrier = threading.Barrier(count, timeout=60)
failures = []
def client(n):
    try:
        deadline = time.time() + 30
        while True:
            try:
                s = socket.create_connection(('127.0.0.1', port), timeout=60)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        barrier.wait()
        for m in range(messages):
            text = ('%d:%d:' % (n, m)).encode() + b'x' * ((n * 31 + m * 17) % 200)
            s.sendall(text)
            got = b''
            while len(got) < len(text):
                chunk = s.recv(len(text) - len(got))
                if not chunk:
                    raise RuntimeError('closed after %d of message %d' % (len(got), m))
                got += chunk
            if got != text:
                raise RuntimeError('message %d came back as %r' % (m, got[:40]))
        s.close()
    except Exception as e:
        failures.append('%d: %s' % (n, e))
threads = [threading.Thread(target=client, args=(n,)) for n in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join(120)
text = 'ok' if not failures and not any(t.is_alive() for t in threads) else '; '.join(failures[:5]) or 'hung'
with open(result + '.tmp', 'w') as f:
    f.write(text)
os.replace(result + '.tmp', result)
)PY";

// Replaces every occurrence of a word in text.
std::string replaced(std::string text, const std::string& word, const std::string& value) {
    // The search goes on behind the inserted value, so a value that contains the word is not
    // replaced again. The word must not be empty, because an empty word matches at every position.
    // The match is case-sensitive: replacing PORT leaves `loopbackPort:` and `localPort` alone.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
        text.replace(at, word.size(), value);
    return text;
}

// Writes a file; false when it cannot be written.
bool writeFile(const std::string& path, const std::string& bytes) {
    // CREATE_ALWAYS empties a file left over from an earlier run. The share mode of 0 keeps
    // everyone else out while the handle is open, so the handle has to be closed before Python or
    // the engine can read the file.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // A write may succeed with fewer bytes than asked for, so the count is compared as well. The
    // size goes through a DWORD, which holds the few hundred KB written here with ease.
    bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
    // The handle is closed on success and on failure alike. The callers start a Python process on
    // the script straight after this function returns.
    CloseHandle(h);
    return ok;
}

// The text of a file once it exists, waiting up to ms; false when it never appears.
bool waitForFile(const std::string& path, DWORD ms, std::string* text) {
    // `waited` adds up only the sleeps, so the real wait is a little longer than ms. The test is
    // `<=`, so even ms = 0 gives one try; ms = 20000 gives 20000 / 50 + 1 = 401 tries.
    for (DWORD waited = 0; waited <= ms; waited += 50) {
        // Finding the file is enough to know that it is complete: the Python scripts write a .tmp
        // file and then rename it with os.replace. A script that wrote its answer directly under
        // the final name could be read half written.
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            char buffer[4096];
            DWORD read = 0;
            // One read of up to 4096 bytes is enough for what comes through here: a port number,
            // "ok", or a short failure text. The read's result is not looked at; `read` starts at
            // 0, so a failed read gives an empty text and still answers true.
            ReadFile(h, buffer, sizeof buffer, &read, nullptr);
            CloseHandle(h);
            text->assign(buffer, read);
            return true;
        }
        Sleep(50);
    }
    // The caller's text is left as it was. The tests that compare it with "ok" pass in an empty
    // string, so a file that never appears fails that comparison too.
    return false;
}

// The Unix path of a file in the working directory (drive Z: is the Unix root).
std::string unixPath(const std::string& name) {
    char full[MAX_PATH];
    // The file need not exist, since the path is worked out from the name and the current
    // directory alone. This matters for the result and port files, whose paths are handed to
    // Python before Python has created them.
    DWORD n = GetFullPathNameA(name.c_str(), sizeof full, full, nullptr);
    std::string path(full, n);
    // The drive is cut off only for Z:, in either case: `Z:\home\t\a.py` becomes `\home\t\a.py`
    // here and `/home/t/a.py` after the loop below. A path on another drive keeps its letter, and
    // Python would not find it.
    if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path = path.substr(2);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

// Starts the system's Python on a script. Wine cannot wait for a Unix program, so each script
// reports through a file and ends by itself.
bool startPython(const std::string& script, const std::string& arguments) {
    // Two kinds of path meet here: the interpreter is named in Windows form because CreateProcess
    // has to find it, while the script gets its Unix path because Python opens that one. Nothing
    // is quoted, so neither the script's path nor a single argument may contain a blank.
    std::string commandLine = "Z:\\usr\\bin\\python3 " + unixPath(script) + " " + arguments;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // With no application name given, the program is the first word of the command line. That
    // parameter is not const, hence `data()` on a string of our own. Handles are not inherited,
    // and the child starts in this process's current directory with its environment.
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    // `process` was zeroed before the call, so a handle that was not filled in is null and is
    // skipped. Closing a handle does not end the process behind it; it only gives up our
    // reference.
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    // True means that the process was created, not that the script ran well. The callers learn the
    // outcome from the file that the script writes.
    return true;
}

// A loopback port that was free a moment ago: bound with port 0, read back, closed.
int freeLoopbackPort() {
    WSADATA data;
    // Winsock has to be started in this process before the first socket call, and each successful
    // start needs its own cleanup. A failed start returns at once, without a cleanup. The answer 0
    // stands for failure throughout, since the system does not assign port 0 to a bound socket.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Zeroing the structure also sets sin_port to 0, which asks the system to choose a free port
    // in the bind below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    int port = 0;
    // The order in this chain counts: the system picks the port during bind, so getsockname can
    // read it only afterwards, overwriting `address`. The port is kept in network byte order and
    // ntohs turns it round: the bytes 0x1F 0x90 become 8080. If any step fails, port stays 0.
    if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    // The socket has to be closed here, or the Smalltalk server could not bind the same port. It
    // never listened or connected, so no connection state stays behind on the port. Nothing
    // reserves the port from now on, and another process could take it before the engine does.
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return port;
}

// The peer source with its words filled in.
std::string peerSource(int port, int size, int count) {
    // The innermost call runs first: PORT, then SIZE, then COUNT. The values are plain digits, so
    // a later pass cannot hit a value put in by an earlier one. With size 300000, `ByteArray new:
    // SIZE + 4096` becomes `ByteArray new: 300000 + 4096`. All three words are filled in for every
    // program, because the whole source goes into the image whichever selector is run.
    return replaced(replaced(replaced(kPeerSource, "PORT", std::to_string(port)), "SIZE", std::to_string(size)), "COUNT",
                    std::to_string(count));
}

// Builds the peer source with its words filled in and runs one program of it, with a longer limit.
void expectPeerProgram(const std::string& selector, const std::string& source, DWORD timeoutMs) {
    IbImageSpec plan;
    // The source goes in as text with port, size and count already in it, so the image is good for
    // one port only. It therefore has to be built anew for each test, once the port is known.
    plan.sources.emplace_back("Peer.st", source);
    // The programs are class-side methods, so the receiver is the metaclass `Peer class` and no
    // instance is made.
    plan.runClass = "Peer class";
    plan.runSelector = selector;
    // The selector and the process id keep image names apart when several test processes share a
    // working directory.
    std::string image = "Peer_" + selector + "_" + std::to_string(GetCurrentProcessId()) + ".im";
    std::string error;
    // An ASSERT in this helper leaves only the helper. The calling test goes on with its own
    // waits, checks and deletions, so a failed build is followed there by the wait for a result
    // file that may never come.
    ASSERT_TRUE(ibBuildImageFile(plan, image, &error)) << error;
    RunOptions options;
    options.timeoutMilliseconds = timeoutMs;
    DWORD status = 0;
    std::string output;
    bool ran = runConsoleEngine(quoteWord(image), &status, &output, options);
    // The image is deleted before the result is asserted, so an engine that overran its limit
    // leaves no image file behind either.
    DeleteFileA(image.c_str());
    ASSERT_TRUE(ran) << selector << ": the engine did not finish";
    // Each peer program answers 0 after its last check, and otherwise the number of the check that
    // failed: in `fetch`, 7 means that the body's length was not SIZE and 8 that a byte was wrong.
    // The echo processes use 97 for a failed receive and 98 for a failed send.
    EXPECT_EQ(status, 0u) << "Peer class>>" << selector << "\n" << output;
}

// Heap headroom for the programs that hold buffers of several MB.
const char* const kRoomForMegabytes = "-h 16000000 ";

// A name of this test process's own, for its files.
std::string ownName(const char* stem) { return std::string(stem) + "_" + std::to_string(GetCurrentProcessId()); }

}  // namespace

// Server and client in one image: 1 byte to 3 MB one way, 70 KB back, bytes available, closing.
TEST(SocketsRun, LoopbackTransfersOfManySizes) {
    // At the largest size, `data` and `got` hold 3000000 bytes each, 6 MB live at once, which is
    // why the extra heap is asked for. A failing answer tells the size: the steps start at 10 and
    // go up by 2, so the ninth size answers 26 for a short transfer and 27 for wrong bytes.
    expectPrograms(kSocketsSource, "Sockets", {{"loopback", 0}}, kRoomForMegabytes);
}

// Readiness reaches a waiting process while another process keeps the engine busy.
TEST(SocketsRun, NoticesArriveWhileOtherProcessesRun) { expectPrograms(kSocketsSource, "Sockets", {{"busy", 0}}); }

// Datagrams, Semaphore registration before and after notices, for a file descriptor, and
// through registry slot 0.
TEST(SocketsRun, DatagramsAndRegistration) {
    // `slotZero` counts on a registry of 64 slots with two for each socket, handed out from the
    // top. The listener has 63 and 62, and thirty datagram sockets take 60 more, 61 down to 2,
    // which leaves 1 and 0 for the client. A change to the starting capacity or to the slots per
    // socket means changing the thirty.
    expectPrograms(kSocketsSource, "Sockets", {{"datagrams", 0}, {"registration", 0}, {"slotZero", 0}});
    // `registration` creates this file to show what registering a Semaphore answers for a
    // descriptor that is no socket. If the program stopped before creating it, the deletion just
    // fails and its result is ignored.
    DeleteFileA("ntSocketsReg.txt");
}

// Refused connections, peers that go away, closed sockets, ports in use, unknown hosts, wrong
// arguments and start-ups given an empty Array end in the error slots and failure codes, never in
// a crash or a hang.
TEST(SocketsRun, FaultsAndBadArguments) {
    // `faults` needs the larger heap for its 4000000-byte send to a peer that has already closed;
    // the other three simply share the option. In `badArguments` the answers are not quite in
    // running order: step 42 comes between 19 and 20.
    expectPrograms(kSocketsSource, "Sockets", {{"faults", 0}, {"badArguments", 0}, {"names", 0}, {"emptyStartUp", 0}},
                   kRoomForMegabytes);
}

// Sockets still open at the quit are closed on the way out without a complaint; with option
// 0x400000 the notices, signals and registrations are traced on the console.
TEST(SocketsRun, ExitClosesOpenSocketsAndTheTraceShowsNotices) {
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runProgram(kSocketsSource, "Sockets", "leftOpen", &status, &output));
    EXPECT_EQ(status, 0u) << output;
    // The status alone would not show a complaint made on the way out, after the program has
    // answered 0, so the console text is searched as well. This is checked for the run without
    // tracing.
    EXPECT_EQ(output.find(" err: "), std::string::npos) << output;
    // The same program runs a second time, now with the trace turned on. Its transfer of 3 bytes
    // is arranged so that the receiver waits first, which makes a notice and a signal certain to
    // occur and to be traced.
    ASSERT_TRUE(runProgram(kSocketsSource, "Sockets", "leftOpen", &status, &output, "-o 0x400000 "));
    EXPECT_EQ(status, 0u) << output;
    // Each piece has to turn up at least once, in any order and number, because the timing of
    // notices differs from run to run. A missing piece fails on its own, and the whole output is
    // printed with it.
    for (const char* piece : {"#W", "eR", "eW", "*", "+", "\nrecv'd\n", "\nsent\n"})
        EXPECT_NE(output.find(piece), std::string::npos) << piece << " missing from\n" << output;
}

// The image fetches a file from Python's http.server and checks every byte.
TEST(SocketsRun, FetchesAFileFromPythonsHttpServer) {
    const int size = 300000;
    std::string folder = ownName("ntSocketsHttp");
    // The result is ignored: a folder that already exists will do, and one that could not be
    // created shows in the writeFile just below.
    CreateDirectoryA(folder.c_str(), nullptr);
    std::string payload(size, '\0');
    // This has to agree with `patternAt:`, which counts from 1. Byte i = 256 is (1792 + 1) % 256 =
    // 1, and `patternAt: 257` gives the same. Without the i / 256 term the pattern would repeat
    // every 256 bytes, and a lost or doubled block of that length would show only in the total
    // size.
    for (int i = 0; i < size; i++) payload[i] = static_cast<char>((i * 7 + i / 256) % 256);
    ASSERT_TRUE(writeFile(folder + "\\payload.bin", payload));
    ASSERT_TRUE(writeFile(folder + "\\serve.py", kHttpServerScript));
    std::string portFile = folder + "\\port.txt";
    // The last argument is the number of requests to serve. After one request, or 20 seconds
    // without any, the server ends by itself, so the test has no process to stop.
    ASSERT_TRUE(startPython(folder + "\\serve.py", unixPath(folder) + " " + unixPath(portFile) + " 1"));
    std::string port;
    // The script writes its port only after the server object exists, and by then the socket is
    // bound and listening. Once the file is there, the image can connect without retrying, and
    // `fetch` does not retry.
    ASSERT_TRUE(waitForFile(portFile, 20000, &port)) << "the HTTP server did not start";
    // The source can be made only now, since the server chose the port. `fetch` does not use
    // COUNT, but the word still has to become a number for `echo` in the same source.
    std::string source = peerSource(std::stoi(port), size, 1);
    // The server's 20 seconds start when it begins to wait for the request, so building the image
    // and starting the engine have to fit into them as well, whatever the limit given here.
    expectPeerProgram("fetch", source, 60000);
    for (const char* name : {"\\payload.bin", "\\serve.py", "\\port.txt"}) DeleteFileA((folder + name).c_str());
    // RemoveDirectory works only on an empty folder, so the three files have to go first. The
    // port's .tmp file is no longer there, because it was renamed to port.txt.
    RemoveDirectoryA(folder.c_str());
}

// A Python client talks to a Smalltalk server: 200 KB in, each byte plus one back.
TEST(SocketsRun, ServesAPythonClient) {
    const int size = 200000;
    // Here the engine is the server and the client is started first, so the test has to choose a
    // port that both sides are told in advance.
    int port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    std::string script = ownName("ntSocketsClient") + ".py", result = ownName("ntSocketsClient") + ".txt";
    ASSERT_TRUE(writeFile(script, kClientScript));
    // The client starts before the image is even built. It retries for 30 seconds, which has to
    // cover the build, the engine's start and `listenOn:backlog:`; after that it reports "no
    // connection".
    ASSERT_TRUE(startPython(script, std::to_string(port) + " " + std::to_string(size) + " " + unixPath(result)));
    std::string source = peerSource(port, size, 1);
    // `serve` asks for SIZE + 1 bytes, here 200001, though 200000 are sent. The receive can then
    // end only when the client half-closes, and a byte too many would show in the total. Each
    // reply byte is the received one plus 1, modulo 256, so 255 comes back as 0.
    expectPeerProgram("serve", source, 60000);
    std::string text;
    // The wait has to follow the engine's run: the client reads until the server closes the
    // connection, so it cannot write its result earlier. What is left after that is only the
    // comparison of the bytes.
    EXPECT_TRUE(waitForFile(result, 30000, &text)) << "the client did not finish";
    EXPECT_EQ(text, "ok");
    DeleteFileA(script.c_str());
    DeleteFileA(result.c_str());
}

// 200 concurrent Python clients, each echoing 300 messages through one Smalltalk server: nothing
// lost or reordered, and every descriptor and registry slot given back.
TEST(SocketsRun, EchoesTwoHundredConcurrentClients) {
    // This makes 60000 messages in all. A message has at most 8 + 199 = 207 bytes ("199:299:" and
    // the filler), far below the server's 4096-byte buffer, and a client waits for each echo
    // before it sends the next message.
    const int clients = 200, messages = 300;
    int port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    std::string script = ownName("ntSocketsLoad") + ".py", result = ownName("ntSocketsLoad") + ".txt";
    ASSERT_TRUE(writeFile(script, kLoadScript));
    // The clients wait for one another after connecting, so all 200 connections are open together
    // before the first message is sent. That wait ends after 60 seconds, so one client that cannot
    // connect makes the others fail too rather than hang.
    ASSERT_TRUE(startPython(script, std::to_string(port) + " " + std::to_string(clients) + " " +
                                        std::to_string(messages) + " " + unixPath(result)));
    // COUNT has to equal the number of clients given to the script: `echo` accepts exactly that
    // many connections, and with fewer clients it would wait in `accept` until the time limit.
    // SIZE is not used by `echo`, so 1 is merely a number that compiles.
    std::string source = peerSource(port, 1, clients);
    // 200 connections and the listener need 402 slots at two each, so the registry doubles from 64
    // to 512. This is why `freeRegistry` looks for an Array of at least 512 elements that are all
    // integers. It must find none while the sockets are open (answer 6) and one after they have
    // closed (answer 5).
    expectPeerProgram("echo", source, 180000);
    std::string text;
    EXPECT_TRUE(waitForFile(result, 60000, &text)) << "the clients did not finish";
    // On failure the text names up to five clients with the message each one stopped at, or says
    // "hung" when a thread is still running, so the comparison with "ok" also prints the reason.
    EXPECT_EQ(text, "ok");
    DeleteFileA(script.c_str());
    DeleteFileA(result.c_str());
}
