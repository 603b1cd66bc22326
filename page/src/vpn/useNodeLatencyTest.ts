import { useCallback, useRef, useState, type RefObject } from 'react';
import { appBridge } from '../bridge/createAppBridge';
import { formatIpcError } from '../i18n/formatIpcError';
import type { TranslateFn } from '../i18n/translate';
import type { NodeRecord } from '../nodes/buildNodeList';
import { toTrimmedText } from '../shared/values';
import type { NodeLatencyById, SetNodeLatencyById } from './useNodeLatencyMap';

export const LATENCY_BATCH_SIZE = 5;

export type UseNodeLatencyTestOptions = {
  isMountedRef: RefObject<boolean>;
  nodes: readonly NodeRecord[];
  setNodeLatencyById: SetNodeLatencyById;
  t: TranslateFn;
};

function latencyOf(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.round(value) : null;
}

// One latency test at a time over the listed nodes, five per request; a newer run number (a
// selection change, a reset) makes the running test stop at its next reply.
export function useNodeLatencyTest({ isMountedRef, nodes, setNodeLatencyById, t }: UseNodeLatencyTestOptions) {
  const [isNodeLatencyTesting, setIsNodeLatencyTesting] = useState(false);
  const [nodeLatencyStatusMessage, setNodeLatencyStatusMessage] = useState<string | null>(null);
  const runRef = useRef(0);
  const testingRef = useRef(false);
  const latestRef = useRef({ nodes, setNodeLatencyById, t });
  latestRef.current = { nodes, setNodeLatencyById, t };

  const invalidateNodeLatencyTest = useCallback(() => {
    runRef.current += 1;
    testingRef.current = false;
    setIsNodeLatencyTesting(false);
    setNodeLatencyStatusMessage(null);
  }, []);

  const resetNodeLatencyState = useCallback(() => {
    invalidateNodeLatencyTest();
    latestRef.current.setNodeLatencyById({});
  }, [invalidateNodeLatencyTest]);

  const testNodeLatencies = useCallback(async () => {
    const { nodes: listed, setNodeLatencyById: setMap } = latestRef.current;
    if (testingRef.current || listed.length === 0) return;
    const ids = listed.map((node) => node.id);
    runRef.current += 1;
    const run = runRef.current;
    const isCurrent = () => isMountedRef.current && runRef.current === run;
    testingRef.current = true;
    setIsNodeLatencyTesting(true);
    setNodeLatencyStatusMessage(null);
    setMap({});

    const results: NodeLatencyById = {};
    try {
      for (let at = 0; at < ids.length; at += LATENCY_BATCH_SIZE) {
        const reply = await appBridge().nodeLatency.test({ nodeIds: ids.slice(at, at + LATENCY_BATCH_SIZE) });
        if (!isCurrent()) return;
        if (!reply.ok) {
          setNodeLatencyStatusMessage(formatIpcError(reply.error, { t: latestRef.current.t }));
          return;
        }
        const data = reply.data as { results?: unknown } | null;
        for (const item of Array.isArray(data?.results) ? data.results : []) {
          const nodeId = toTrimmedText((item as { nodeId?: unknown } | null)?.nodeId);
          if (nodeId === null) continue;
          results[nodeId] = { latencyMs: latencyOf((item as { latencyMs?: unknown }).latencyMs) };
        }
        setMap({ ...results });
      }
      setMap({ ...results });
      const measured = Object.values(results).some((entry) => entry.latencyMs !== null);
      setNodeLatencyStatusMessage(measured ? null : latestRef.current.t('nodes.test.noResults'));
      if (Object.keys(results).length > 0) {
        const latencies = Object.fromEntries(
          Object.entries(results).map(([nodeId, entry]) => [nodeId, entry.latencyMs]),
        );
        appBridge()
          .nodeLatency.uploadResults({ tested_at: Date.now(), latencies })
          .catch(() => {});
      }
    } catch {
      if (isCurrent()) setNodeLatencyStatusMessage(latestRef.current.t('common.unknownError'));
    } finally {
      if (isCurrent()) {
        testingRef.current = false;
        setIsNodeLatencyTesting(false);
      }
    }
  }, [isMountedRef]);

  return {
    testNodeLatencies,
    invalidateNodeLatencyTest,
    resetNodeLatencyState,
    isNodeLatencyTesting,
    isNodeLatencyTestDisabled: nodes.length === 0,
    nodeLatencyStatusMessage,
  };
}

export type NodeLatencyTest = ReturnType<typeof useNodeLatencyTest>;
