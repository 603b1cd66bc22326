import { useCallback, useEffect, useRef, useState } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import type { ExitRow } from './checkerModel';
import { addressCardOf, runConnectivityCheck, type AddressCard, type ReachableRow } from './checkerRun';
import { webviewPeerConnectionFactory, type PeerConnectionFactory } from './stunQuery';

export type ConnectivityCheck = {
  ipv4: AddressCard;
  ipv6: AddressCard;
  reachableRows: ReachableRow[];
  exitRows: ExitRow[];
  error: string | null;
  refresh: () => void;
};

function replaceById<T extends { id: string }>(rows: T[], row: T): T[] {
  return rows.map((existing) => (existing.id === row.id ? row : existing));
}

// The check of the view: runs on mount and on every refresh; a new run (or leaving) cancels the
// one before it, whose late results never land.
export function useConnectivityCheck(
  peerConnections: () => PeerConnectionFactory | null = webviewPeerConnectionFactory,
): ConnectivityCheck {
  const { t } = useI18n();
  const tRef = useRef(t);
  tRef.current = t;
  const [runCount, setRunCount] = useState(0);
  const [ipv4, setIpv4] = useState(() => addressCardOf('loading'));
  const [ipv6, setIpv6] = useState(() => addressCardOf('loading'));
  const [reachableRows, setReachableRows] = useState<ReachableRow[]>([]);
  const [exitRows, setExitRows] = useState<ExitRow[]>([]);
  const [error, setError] = useState<string | null>(null);
  const peerConnectionsRef = useRef(peerConnections);

  useEffect(() => {
    let current = true;
    const isCurrent = () => current;
    setIpv4(addressCardOf('loading'));
    setIpv6(addressCardOf('loading'));
    setReachableRows([]);
    setExitRows([]);
    setError(null);

    const checker = window.app?.checker;
    if (!checker) {
      setIpv4(addressCardOf('unavailable'));
      setIpv6(addressCardOf('unavailable'));
      setError(tRef.current('checker.error.wevraBridge'));
      return () => {
        current = false;
      };
    }
    const setCard = (family: 'ipv4' | 'ipv6') => (family === 'ipv4' ? setIpv4 : setIpv6);
    void runConnectivityCheck({
      checker,
      peerConnections: peerConnectionsRef.current(),
      isCurrent,
      t: () => tRef.current,
      sink: {
        setAddressCard: (family, card) => setCard(family)(card),
        updateAddressCard: (family, update) => setCard(family)(update),
        setReachableRows,
        replaceReachableRow: (row) => setReachableRows((rows) => replaceById(rows, row)),
        setExitRows,
        replaceExitRow: (row) => setExitRows((rows) => replaceById(rows, row)),
        setError,
      },
    });
    return () => {
      current = false;
    };
  }, [runCount]);

  const refresh = useCallback(() => setRunCount((count) => count + 1), []);
  return { ipv4, ipv6, reachableRows, exitRows, error, refresh };
}
