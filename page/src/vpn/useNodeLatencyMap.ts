import { useCallback, useState, type SetStateAction } from 'react';
import { appBridge } from '../bridge/createAppBridge';

export type NodeLatencyEntry = { latencyMs: number | null };
export type NodeLatencyById = Record<string, NodeLatencyEntry>;
export type SetNodeLatencyById = (next: SetStateAction<NodeLatencyById>) => void;

// The latency map of the page. A whole new map is mirrored to the tray, so both show the same
// values; an update function changes the page alone.
export function useNodeLatencyMap(): [NodeLatencyById, SetNodeLatencyById] {
  const [nodeLatencyById, setMap] = useState<NodeLatencyById>({});
  const setNodeLatencyById = useCallback<SetNodeLatencyById>((next) => {
    setMap(next);
    if (typeof next === 'function') return;
    const latencies = Object.fromEntries(
      Object.entries(next).map(([nodeId, entry]) => [nodeId, entry.latencyMs]),
    );
    try {
      appBridge()
        .nodeLatency.syncTray({ latencies })
        .catch(() => {});
    } catch {
      // Outside the shell there is no tray to follow.
    }
  }, []);
  return [nodeLatencyById, setNodeLatencyById];
}
