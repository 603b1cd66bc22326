import { useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from 'react';
import type { TranslateFn } from '../i18n/translate';
import type { NodeListFallbackText } from '../nodes/buildNodeList';
import {
  useSelectionState,
  type AuthenticatedSelectionSession,
  type SelectionState,
} from '../selection/useSelectionState';
import { useNodeLatencyMap } from '../vpn/useNodeLatencyMap';
import { useNodeLatencyTest, type NodeLatencyTest } from '../vpn/useNodeLatencyTest';
import { useVpnRuntime, type VpnRuntime } from '../vpn/useVpnRuntime';

export type UseWorkspaceContainersOptions = {
  isMountedRef: RefObject<boolean>;
  isRendererVisible: boolean;
  nodeListFallbackText: NodeListFallbackText;
  // The current user's invite address, for the Discord activity.
  affiliateInviteUrl: string | null;
  // Authenticated and on the home view: the traffic is sampled only then.
  isHomeView: boolean;
  t: TranslateFn;
};

type Latest = { selection: SelectionState; vpn: VpnRuntime; latency: NodeLatencyTest };

// The selection, the VPN state and the latency test, created in that order and wired to each
// other through their latest functions, so a callback handed out once never calls a stale one.
export function useWorkspaceContainers({
  isMountedRef,
  isRendererVisible,
  nodeListFallbackText,
  affiliateInviteUrl,
  isHomeView,
  t,
}: UseWorkspaceContainersOptions) {
  const latestRef = useRef<Latest | null>(null);
  const latest = () => latestRef.current as Latest;
  const [nodeLatencyById, setNodeLatencyById] = useNodeLatencyMap();

  const onInvalidateNodeLatencyTest = useCallback(() => {
    latestRef.current?.latency.invalidateNodeLatencyTest();
  }, []);

  const selection = useSelectionState({
    isMountedRef,
    isRendererVisible,
    nodeListFallbackText,
    onInvalidateNodeLatencyTest,
  });
  const vpn = useVpnRuntime({
    affiliateInviteUrl,
    isHomeView,
    isMountedRef,
    isRendererVisible,
    selectedModeKey: selection.selectedModeKey,
    selectedNode: selection.selectedNode,
    selectedNodeId: selection.selectedNodeId,
    t,
  });
  const latency = useNodeLatencyTest({ isMountedRef, nodes: selection.nodes, setNodeLatencyById, t });

  // After every render and before any effect, so effects and replies see this render's functions.
  useLayoutEffect(() => {
    latestRef.current = { selection, vpn, latency };
  });

  // The session hands every new package list here; under a running VPN it waits.
  const onApplyAuthenticatedSelectionState = useCallback(
    async (session: AuthenticatedSelectionSession) => {
      const { selection: current, vpn: runtime } = latest();
      const applied = await current.applyAuthenticatedSelectionState(session, {
        isConnected: runtime.vpnState !== 'disconnected',
      });
      if (applied) latest().latency.resetNodeLatencyState();
      return applied;
    },
    [],
  );

  const onStartupAutoConnect = useCallback(() => latest().vpn.startVpnConnection(true), []);

  // The containers' part of a sign-out; the views and the store list belong to the caller.
  const resetWorkspaceContainers = useCallback(() => {
    const { selection: current, latency: test, vpn: runtime } = latest();
    current.resetSelectionState();
    test.resetNodeLatencyState();
    runtime.resetVpnState();
  }, []);

  const { vpnState } = vpn;
  useEffect(() => {
    if (vpnState !== 'disconnected') return;
    void latest()
      .selection.flushPendingAuthenticatedSelectionState()
      .then((applied) => {
        if (applied && isMountedRef.current) latest().latency.resetNodeLatencyState();
      });
  }, [vpnState, isMountedRef]);

  return {
    selection,
    vpn,
    latency,
    nodeLatencyById,
    onInvalidateNodeLatencyTest,
    onApplyAuthenticatedSelectionState,
    onStartupAutoConnect,
    resetWorkspaceContainers,
  };
}

export type WorkspaceContainers = ReturnType<typeof useWorkspaceContainers>;
