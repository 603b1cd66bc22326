// STUN servers on 127.0.0.1 for the browser tests: each answers Binding requests with the IPv4
// address it was given (a documentation address), as a server behind a NAT would report it.
import dgram from 'node:dgram';

const MAGIC_COOKIE = 0x2112a442;
const BINDING_REQUEST = 0x0001;
const BINDING_SUCCESS = 0x0101;
const XOR_MAPPED_ADDRESS = 0x0020;
const HEADER_BYTES = 20;

function bindingAnswer(request, mappedAddress, mappedPort) {
  const octets = mappedAddress.split('.').map(Number);
  const answer = Buffer.alloc(HEADER_BYTES + 12);
  answer.writeUInt16BE(BINDING_SUCCESS, 0);
  answer.writeUInt16BE(12, 2);
  answer.writeUInt32BE(MAGIC_COOKIE, 4);
  request.copy(answer, 8, 8, HEADER_BYTES);
  answer.writeUInt16BE(XOR_MAPPED_ADDRESS, HEADER_BYTES);
  answer.writeUInt16BE(8, HEADER_BYTES + 2);
  answer.writeUInt8(0, HEADER_BYTES + 4);
  answer.writeUInt8(0x01, HEADER_BYTES + 5);
  answer.writeUInt16BE(mappedPort ^ (MAGIC_COOKIE >>> 16), HEADER_BYTES + 6);
  const address = ((octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3]) >>> 0;
  answer.writeUInt32BE((address ^ MAGIC_COOKIE) >>> 0, HEADER_BYTES + 8);
  return answer;
}

function isBindingRequest(message) {
  return (
    message.length >= HEADER_BYTES &&
    message.readUInt16BE(0) === BINDING_REQUEST &&
    message.readUInt32BE(4) === MAGIC_COOKIE &&
    message.readUInt16BE(2) + HEADER_BYTES === message.length
  );
}

// One server per address; resolves to {urls: ["stun:127.0.0.1:<port>", ...], requests(), stop()}.
export async function startStunResponders(addresses) {
  const sockets = [];
  let requests = 0;
  for (const mapped of addresses) {
    const socket = dgram.createSocket('udp4');
    socket.on('message', (message, peer) => {
      if (!isBindingRequest(message)) return;
      requests += 1;
      socket.send(bindingAnswer(message, mapped, peer.port), peer.port, peer.address);
    });
    await new Promise((resolve, reject) => {
      socket.once('error', reject);
      socket.bind(0, '127.0.0.1', resolve);
    });
    sockets.push(socket);
  }
  return {
    urls: sockets.map((socket) => `stun:127.0.0.1:${socket.address().port}`),
    requests: () => requests,
    stop: () => Promise.all(sockets.map((socket) => new Promise((resolve) => socket.close(resolve)))),
  };
}
