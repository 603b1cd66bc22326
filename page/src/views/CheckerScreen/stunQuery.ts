import { canonicalAddress, srflxAddress, STUN_TIME_LIMIT_MS } from './checkerModel';

export type PeerConnectionFactory = (configuration: RTCConfiguration) => RTCPeerConnection;

// The webview's peer connection, or null where it has no WebRTC.
export function webviewPeerConnectionFactory(): PeerConnectionFactory | null {
  const Peer = (globalThis as { RTCPeerConnection?: typeof RTCPeerConnection }).RTCPeerConnection;
  return typeof Peer === 'function' ? (configuration) => new Peer(configuration) : null;
}

// The public addresses one STUN server reports for this machine, each once. Ends at the end of
// gathering, at the time limit or when the offer fails, whichever comes first.
export function queryStunServer(
  url: string,
  createPeerConnection: PeerConnectionFactory,
  timeLimitMs: number = STUN_TIME_LIMIT_MS,
): Promise<string[]> {
  let peer: RTCPeerConnection;
  try {
    peer = createPeerConnection({ iceServers: [{ urls: url }] });
  } catch {
    return Promise.resolve([]);
  }
  return new Promise((resolve) => {
    const found = new Map<string, string>();
    let ended = false;
    const finish = () => {
      if (ended) return;
      ended = true;
      clearTimeout(timer);
      peer.onicecandidate = null;
      peer.onicecandidateerror = null;
      try {
        peer.close();
      } catch {
        // Already closed.
      }
      resolve([...found.values()]);
    };
    const timer = setTimeout(finish, timeLimitMs);
    peer.onicecandidate = (event) => {
      if (!event.candidate) {
        finish();
        return;
      }
      const address = srflxAddress(event.candidate.candidate ?? '');
      if (address === null) return;
      const key = canonicalAddress(address);
      if (!found.has(key)) found.set(key, address);
    };
    // A server that does not answer is the time limit's business.
    peer.onicecandidateerror = () => {};
    try {
      peer.createDataChannel('stun-ip-check');
      peer
        .createOffer()
        .then((offer) => (ended ? undefined : peer.setLocalDescription(offer)))
        .catch(finish);
    } catch {
      finish();
    }
  });
}
