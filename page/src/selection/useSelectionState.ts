import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { appBridge, type IpcInvokeResponse } from '../bridge/createAppBridge';
import type { UserSettings } from '../config/validateSettingsDefaults';
import { buildNodeList, type NodeListFallbackText, type NodeRecord } from '../nodes/buildNodeList';
import { useSettings } from '../settings/SettingsProvider';
import { toLenientNumber, toTrimmedText } from '../shared/values';

export const MODE_KEYS = ['mode.direct', 'mode.split', 'mode.smart', 'mode.global'] as const;
export type ModeKey = (typeof MODE_KEYS)[number];
export const DEFAULT_MODE_KEY: ModeKey = 'mode.smart';

export type ServicePackage = Readonly<Record<string, unknown>>;

export type UserSelection = { modeKey: ModeKey; productSid: number | null; nodeId: string | null };

export type SelectionPatch =
  | { modeKey: ModeKey }
  | { nodeId: string }
  | { productSid: number | null; nodeId: null };

// The part of a session that the selection shows.
export type AuthenticatedSelectionSession = {
  packages?: unknown;
  dynamicRateCases?: unknown;
  serverTimezone?: unknown;
  responseAt?: unknown;
};

type SessionState = {
  packages: ServicePackage[];
  dynamicRateCases: Readonly<Record<string, unknown>>;
  serverTimezone: string | null;
  responseAt: number | null;
};

const EMPTY_SESSION: SessionState = {
  packages: [],
  dynamicRateCases: {},
  serverTimezone: null,
  responseAt: null,
};

const DEFAULT_SELECTION: UserSelection = { modeKey: DEFAULT_MODE_KEY, productSid: null, nodeId: null };

const HIDDEN_COUNTRY_BY_REGION: Readonly<Record<UserSettings['usageRegion'], string | null>> = {
  'mainland-china': 'CN',
  russia: 'RU',
  iran: 'IR',
  other: null,
};

export type UseSelectionStateOptions = {
  isMountedRef: RefObject<boolean>;
  isRendererVisible: boolean;
  nodeListFallbackText: NodeListFallbackText;
  onInvalidateNodeLatencyTest: () => void;
};

function asObject(value: unknown): Readonly<Record<string, unknown>> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
    ? (value as Readonly<Record<string, unknown>>)
    : null;
}

export function normalizeSelection(value: unknown): UserSelection {
  const record = asObject(value) ?? {};
  const modeKey = MODE_KEYS.find((key) => key === record.modeKey) ?? DEFAULT_MODE_KEY;
  return {
    modeKey,
    productSid: toLenientNumber(record.productSid),
    nodeId: toTrimmedText(record.nodeId),
  };
}

function packageIndexOf(packages: readonly ServicePackage[], productSid: number | null): number {
  if (productSid === null) return 0;
  const index = packages.findIndex((pkg) => toLenientNumber(pkg.sid) === productSid);
  return index < 0 ? 0 : index;
}

function normalizeSession(session: AuthenticatedSelectionSession): SessionState {
  const packages = Array.isArray(session.packages)
    ? (session.packages.filter((pkg) => asObject(pkg) !== null) as ServicePackage[])
    : [];
  return {
    packages,
    dynamicRateCases: asObject(session.dynamicRateCases) ?? {},
    serverTimezone: toTrimmedText(session.serverTimezone),
    responseAt: toLenientNumber(session.responseAt),
  };
}

function hiddenCountryCode(settings: UserSettings | null): string | null {
  if (!settings || settings.localNodesEnabled) return null;
  return HIDDEN_COUNTRY_BY_REGION[settings.usageRegion] ?? null;
}

function packageNodes(
  pkg: ServicePackage | undefined,
  session: SessionState,
  fallback: NodeListFallbackText,
  hiddenCountry: string | null,
): NodeRecord[] {
  if (!pkg) return [];
  const nodes = buildNodeList([pkg], session.dynamicRateCases, session.serverTimezone, fallback);
  return hiddenCountry === null
    ? nodes
    : nodes.filter((node) => node.countryCode?.trim().toUpperCase() !== hiddenCountry);
}

// The page's view of the selection the back end keeps: nothing is shown before the back end has
// stored it, and a package list that arrives under a running VPN waits until the VPN is down.
export function useSelectionState({
  isMountedRef,
  isRendererVisible,
  nodeListFallbackText,
  onInvalidateNodeLatencyTest,
}: UseSelectionStateOptions) {
  const { settings } = useSettings();
  const [session, setSession] = useState<SessionState>(EMPTY_SESSION);
  const [selectedModeKey, setSelectedModeKey] = useState<ModeKey>(DEFAULT_MODE_KEY);
  const [selectedPackageIndex, setSelectedPackageIndex] = useState(0);
  const [selectedNodeId, setSelectedNodeId] = useState<string | null>(null);
  const [isSelectionSaving, setIsSelectionSaving] = useState(false);

  const sessionRef = useRef(session);
  const savingRef = useRef(false);
  const pendingSessionRef = useRef<AuthenticatedSelectionSession | null>(null);
  const invalidateRef = useRef(onInvalidateNodeLatencyTest);
  invalidateRef.current = onInvalidateNodeLatencyTest;
  const environmentRef = useRef({ nodeListFallbackText, settings });
  environmentRef.current = { nodeListFallbackText, settings };

  const hiddenCountry = hiddenCountryCode(settings);
  const selectedPackage = session.packages[selectedPackageIndex] ?? null;
  const nodes = useMemo(
    () => packageNodes(selectedPackage ?? undefined, session, nodeListFallbackText, hiddenCountry),
    [selectedPackage, session, nodeListFallbackText, hiddenCountry],
  );
  const selectedNode = useMemo(
    () => (selectedNodeId === null ? null : (nodes.find((node) => node.id === selectedNodeId) ?? null)),
    [nodes, selectedNodeId],
  );

  const applySelection = useCallback((value: unknown) => {
    invalidateRef.current();
    const selection = normalizeSelection(value);
    setSelectedModeKey(selection.modeKey);
    setSelectedPackageIndex(packageIndexOf(sessionRef.current.packages, selection.productSid));
    setSelectedNodeId(selection.nodeId);
  }, []);

  const applySession = useCallback(
    async (incoming: AuthenticatedSelectionSession) => {
      invalidateRef.current();
      let selection = DEFAULT_SELECTION;
      try {
        const reply = await appBridge().selection.get();
        if (reply.ok) selection = normalizeSelection(reply.data);
      } catch {
        // The page shows the default choice; nothing is written back.
      }
      if (!isMountedRef.current) return;
      const next = normalizeSession(incoming);
      const index = packageIndexOf(next.packages, selection.productSid);
      const { nodeListFallbackText: fallback, settings: current } = environmentRef.current;
      const visible = packageNodes(next.packages[index], next, fallback, hiddenCountryCode(current));
      const nodeId = visible.some((node) => node.id === selection.nodeId) ? selection.nodeId : null;
      sessionRef.current = next;
      setSession(next);
      setSelectedModeKey(selection.modeKey);
      setSelectedPackageIndex(index);
      setSelectedNodeId(nodeId);
    },
    [isMountedRef],
  );

  const applyAuthenticatedSelectionState = useCallback(
    async (incoming: AuthenticatedSelectionSession, { isConnected }: { isConnected: boolean }) => {
      if (isConnected && sessionRef.current.packages.length > 0) {
        pendingSessionRef.current = incoming;
        return false;
      }
      pendingSessionRef.current = null;
      await applySession(incoming);
      return true;
    },
    [applySession],
  );

  const flushPendingAuthenticatedSelectionState = useCallback(async () => {
    const pending = pendingSessionRef.current;
    if (!pending) return false;
    pendingSessionRef.current = null;
    await applySession(pending);
    return true;
  }, [applySession]);

  const resetSelectionState = useCallback(() => {
    invalidateRef.current();
    pendingSessionRef.current = null;
    savingRef.current = false;
    sessionRef.current = EMPTY_SESSION;
    setSession(EMPTY_SESSION);
    setSelectedPackageIndex(0);
    setSelectedNodeId(null);
    setSelectedModeKey(DEFAULT_MODE_KEY);
    setIsSelectionSaving(false);
  }, []);

  const persistSelection = useCallback(
    async (patch: SelectionPatch): Promise<UserSelection | null> => {
      // A choice made during a save is dropped, not queued.
      if (savingRef.current) return null;
      savingRef.current = true;
      setIsSelectionSaving(true);
      try {
        const reply = await appBridge().selection.set(patch);
        if (reply.ok) return normalizeSelection(reply.data);
        console.error('[selection] Failed to persist selection', reply.error);
        return null;
      } catch (error) {
        console.error('[selection] Failed to persist selection', error);
        return null;
      } finally {
        savingRef.current = false;
        if (isMountedRef.current) setIsSelectionSaving(false);
      }
    },
    [isMountedRef],
  );

  const saveAndApply = useCallback(
    async (patch: SelectionPatch) => {
      const saved = await persistSelection(patch);
      if (!saved) return false;
      if (isMountedRef.current) applySelection(saved);
      return true;
    },
    [applySelection, isMountedRef, persistSelection],
  );

  const selectMode = useCallback((modeKey: ModeKey) => saveAndApply({ modeKey }), [saveAndApply]);
  const selectNode = useCallback((node: NodeRecord) => saveAndApply({ nodeId: node.id }), [saveAndApply]);
  const selectPackage = useCallback(
    async (index: number) => {
      const pkg = sessionRef.current.packages[index];
      if (!pkg) return false;
      invalidateRef.current();
      return saveAndApply({ productSid: toLenientNumber(pkg.sid), nodeId: null });
    },
    [saveAndApply],
  );

  const { packages } = session;

  useEffect(() => {
    const unsubscribe = appBridge().selection.onChange((payload) => {
      if (!isMountedRef.current || !isRendererVisible) return;
      const record = asObject(payload);
      if (record) applySelection(record.selection);
    });
    return unsubscribe;
  }, [applySelection, isMountedRef, isRendererVisible, packages]);

  useEffect(() => {
    if (!isRendererVisible) return undefined;
    // A newer visibility or package list, or an unmount, makes this read stale.
    let current = true;
    appBridge()
      .selection.get()
      .then(
        (reply: IpcInvokeResponse) => {
          if (current && isMountedRef.current && reply.ok) applySelection(reply.data);
        },
        () => {
          // The next read, at the next showing, brings the page up to date.
        },
      );
    return () => {
      current = false;
    };
  }, [applySelection, isMountedRef, isRendererVisible, packages]);

  return {
    packages,
    selectedPackage,
    selectedPackageIndex,
    selectedModeKey,
    selectedNode,
    selectedNodeId,
    nodes,
    serverTimezone: session.serverTimezone,
    responseAt: session.responseAt,
    isSelectionSaving,
    applyAuthenticatedSelectionState,
    flushPendingAuthenticatedSelectionState,
    resetSelectionState,
    persistSelection,
    selectMode,
    selectNode,
    selectPackage,
  };
}

export type SelectionState = ReturnType<typeof useSelectionState>;
