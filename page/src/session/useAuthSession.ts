import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { requireAppBridge, type AppError, type IpcInvokeResponse } from '../bridge/createAppBridge';
import { useSettings } from '../settings/SettingsProvider';
import {
  dueInvoiceCount,
  normalizeLoginReply,
  normalizeSessionPackages,
  normalizeSessionSummary,
  selectionPackagesOf,
  type AuthenticatedSessionPackages,
  type SessionSummary,
  type SessionUser,
} from './normalizeSession';

export type AuthState = 'bootstrapping' | 'anonymous' | 'cached' | 'verified' | 'reauth-required';

// Codes meaning the stored login is no longer accepted.
export const REAUTH_ERROR_CODES: readonly string[] = [
  'AUTH_REAUTH_REQUIRED',
  'AUTH_INVALID_CREDENTIALS',
  'AUTH_CLIENT_NOT_FOUND',
  'AUTH_INVALID_EMAIL',
  'AUTH_MISSING_REQUIRED_FIELDS',
];

const REFRESH_SUCCEEDED_MS = 2000;

export type RefreshOptions = {
  checkRuntimeConfigChange?: boolean;
  forceReloadPackages?: boolean;
  showDueInvoiceNotice?: boolean;
};

// A sign-out whose clean-up failed: the error, or null when the call itself was refused.
export type LogoutFailure = { error: AppError | null };

export type AuthSessionCallbacks = {
  onApplyAuthenticatedSelectionState: (packages: AuthenticatedSessionPackages) => Promise<unknown> | unknown;
  onStartupAutoConnect: () => unknown;
  onResetApplicationState: () => void;
  onRuntimeConfigChanged: () => void;
  onDueInvoicesDetected: (count: number) => void;
  // False stops the start-up chain (a required update).
  onStartupVersionControlDetected: (reply: unknown) => Promise<boolean> | boolean;
  onStartupClientAnnouncementDetected: (reply: unknown) => Promise<unknown> | unknown;
};

export type AuthSession = {
  authState: AuthState;
  isAuthenticated: boolean;
  isBootstrapping: boolean;
  currentUser: SessionUser | null;
  purchasableProducts: readonly unknown[];
  isSessionRefreshing: boolean;
  isSessionRefreshSucceeded: boolean;
  logoutFailure: LogoutFailure | null;
  dismissLogoutFailure: () => void;
  handleLoginSuccess: (reply: unknown) => Promise<void>;
  handleLogout: () => Promise<void>;
  refreshSessionInBackground: (options?: RefreshOptions) => Promise<boolean>;
};

type StartupRecord = { restoredFromCache: boolean; shouldRunStartupTasks: boolean };

function isReauthError(error: AppError | null | undefined): boolean {
  return typeof error?.code === 'string' && REAUTH_ERROR_CODES.includes(error.code);
}

export function useAuthSession({
  isMountedRef,
  ...callbacks
}: AuthSessionCallbacks & { isMountedRef: RefObject<boolean> }): AuthSession {
  const { getSettings } = useSettings();
  const [authState, setAuthState] = useState<AuthState>('bootstrapping');
  const [currentUser, setCurrentUser] = useState<SessionUser | null>(null);
  const [purchasableProducts, setPurchasableProducts] = useState<readonly unknown[]>([]);
  const [isSessionRefreshing, setSessionRefreshing] = useState(false);
  const [isSessionRefreshSucceeded, setSessionRefreshSucceeded] = useState(false);
  const [logoutFailure, setLogoutFailure] = useState<LogoutFailure | null>(null);

  const callbacksRef = useRef(callbacks);
  useLayoutEffect(() => {
    callbacksRef.current = callbacks;
  });
  const packagesHashRef = useRef<string | null>(null);
  const refreshingRef = useRef(false);
  const succeededTimerRef = useRef<ReturnType<typeof setTimeout> | null>(null);
  const startupRecordRef = useRef<StartupRecord>({ restoredFromCache: false, shouldRunStartupTasks: false });
  const chainStartedRef = useRef(false);
  // False once this component is gone; the bootstrap and the chain stop at their next step.
  const activeRef = useRef(true);
  useEffect(() => {
    activeRef.current = true;
    return () => {
      activeRef.current = false;
    };
  }, []);

  const clearSucceededTimer = useCallback(() => {
    if (succeededTimerRef.current !== null) clearTimeout(succeededTimerRef.current);
    succeededTimerRef.current = null;
  }, []);
  useEffect(() => clearSucceededTimer, [clearSucceededTimer]);

  const applySummary = useCallback(
    (summary: SessionSummary) => {
      if (!isMountedRef.current) return;
      setCurrentUser(summary.user);
      setPurchasableProducts(summary.purchasableProducts);
    },
    [isMountedRef],
  );

  // A null reply hands empty packages on and counts as not applied.
  const applyPackages = useCallback(async (reply: unknown): Promise<boolean> => {
    if (reply === null || reply === undefined) {
      packagesHashRef.current = null;
      await callbacksRef.current.onApplyAuthenticatedSelectionState({
        dynamicRateCases: {},
        packages: [],
        responseAt: null,
        serverTimezone: null,
      });
      return false;
    }
    const packages = normalizeSessionPackages(reply);
    packagesHashRef.current = packages.packagesHash;
    await callbacksRef.current.onApplyAuthenticatedSelectionState(selectionPackagesOf(packages));
    return true;
  }, []);

  const handleLogout = useCallback(async () => {
    let failure: LogoutFailure | null = null;
    try {
      const reply = await requireAppBridge().auth.logout();
      if (!reply.ok) {
        console.error('[auth] Logout cleanup failed', reply.error);
        failure = { error: reply.error };
      }
    } catch (error) {
      console.error('[auth] Logout request failed', error);
      failure = { error: null };
    }
    if (!isMountedRef.current) return;
    clearSucceededTimer();
    setCurrentUser(null);
    setPurchasableProducts([]);
    setSessionRefreshing(false);
    setSessionRefreshSucceeded(false);
    packagesHashRef.current = null;
    setAuthState('anonymous');
    // The page is reset either way, but a failed clean-up may have left the login stored or the
    // tunnel running, so the sign-in view says so.
    setLogoutFailure(failure);
    callbacksRef.current.onResetApplicationState();
  }, [clearSucceededTimer, isMountedRef]);

  const refreshSessionInBackground = useCallback(
    async (options: RefreshOptions = {}): Promise<boolean> => {
      if (refreshingRef.current) return false;
      refreshingRef.current = true;
      if (isMountedRef.current) {
        clearSucceededTimer();
        setSessionRefreshSucceeded(false);
        setSessionRefreshing(true);
      }
      let outcome: 'success' | 'reauth' | 'failure' = 'failure';
      try {
        const auth = requireAppBridge().auth;
        const reply =
          options.checkRuntimeConfigChange === true
            ? await auth.refreshSessionSummary({ checkRuntimeConfigChange: true })
            : await auth.refreshSessionSummary();
        if (!reply.ok) {
          if (isReauthError(reply.error)) outcome = 'reauth';
          else console.error('[session] Session refresh failed', reply.error);
        } else {
          const previousHash = packagesHashRef.current;
          const summary = normalizeSessionSummary(reply.data);
          applySummary(summary);
          if (options.forceReloadPackages === true || summary.packagesHash !== previousHash) {
            const packages = await auth.getSessionPackages();
            if (packages.ok) {
              outcome = (await applyPackages(packages.data)) ? 'success' : 'failure';
            } else if (isReauthError(packages.error)) {
              outcome = 'reauth';
            } else {
              console.error('[session] Session refresh failed', packages.error);
            }
          } else {
            packagesHashRef.current = summary.packagesHash;
            outcome = 'success';
          }
          if (outcome === 'success') {
            if (isMountedRef.current) setAuthState('verified');
            const changed = (reply.data as { runtimeConfigChanged?: unknown } | null)?.runtimeConfigChanged;
            if (changed === true) callbacksRef.current.onRuntimeConfigChanged();
            if (options.showDueInvoiceNotice === true) {
              const count = dueInvoiceCount(summary.user);
              if (count > 0) callbacksRef.current.onDueInvoicesDetected(count);
            }
          }
        }
      } catch (error) {
        console.error('[session] Session refresh threw an exception', error);
        outcome = 'failure';
      } finally {
        refreshingRef.current = false;
        if (isMountedRef.current) setSessionRefreshing(false);
      }

      if (outcome === 'success') {
        if (isMountedRef.current) {
          setSessionRefreshSucceeded(true);
          succeededTimerRef.current = setTimeout(() => {
            succeededTimerRef.current = null;
            setSessionRefreshSucceeded(false);
          }, REFRESH_SUCCEEDED_MS);
        }
        return true;
      }
      if (outcome === 'reauth' && isMountedRef.current) {
        setAuthState('reauth-required');
        await handleLogout();
      }
      return false;
    },
    [applyPackages, applySummary, clearSucceededTimer, handleLogout, isMountedRef],
  );

  const handleLoginSuccess = useCallback(
    async (reply: unknown) => {
      const login = normalizeLoginReply(reply);
      if (isMountedRef.current) {
        setCurrentUser(login.user);
        setPurchasableProducts(login.purchasableProducts);
        setLogoutFailure(null);
      }
      packagesHashRef.current = login.packagesHash;
      await callbacksRef.current.onApplyAuthenticatedSelectionState(selectionPackagesOf(login));
      if (isMountedRef.current) setAuthState('verified');
    },
    [isMountedRef],
  );

  // The bootstrap: a login cache with its packages opens the page signed in.
  useEffect(() => {
    let cancelled = false;
    const gone = () => cancelled || !activeRef.current;
    void (async () => {
      let shouldRunStartupTasks = false;
      let restoredFromCache = false;
      try {
        const app = requireAppBridge();
        try {
          const startup = await app.consumeStartupAutoRefresh();
          shouldRunStartupTasks =
            startup.ok && (startup.data as { shouldRefresh?: unknown } | null)?.shouldRefresh === true;
        } catch {
          // A refused call counts as no start-up tasks.
        }
        const summary = gone() ? null : await app.auth.getSessionSummary();
        if (summary?.ok && summary.data !== null && summary.data !== undefined && !gone()) {
          const packages: IpcInvokeResponse = await app.auth.getSessionPackages();
          if (packages.ok && packages.data !== null && packages.data !== undefined && !gone()) {
            applySummary(normalizeSessionSummary(summary.data));
            if ((await applyPackages(packages.data)) && !gone()) {
              restoredFromCache = true;
              setAuthState('cached');
            }
          }
        }
      } catch {
        // Nothing read at start is shown: the page simply opens signed out.
      }
      startupRecordRef.current = { restoredFromCache, shouldRunStartupTasks };
      if (!gone()) setAuthState((state) => (state === 'bootstrapping' ? 'anonymous' : state));
    })();
    return () => {
      cancelled = true;
    };
    // Once per mount: the back end answers the start-up question only once per process.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The start-up chain: once per component, once the bootstrap has ended.
  useEffect(() => {
    if (authState === 'bootstrapping' || chainStartedRef.current) return;
    chainStartedRef.current = true;
    void (async () => {
      let app;
      try {
        app = requireAppBridge();
      } catch {
        return;
      }
      try {
        await app.notifyBootstrapComplete();
      } catch {
        // Only the back end needs this; it shows the window.
      }
      const record = startupRecordRef.current;
      if (!activeRef.current || !record.restoredFromCache || !record.shouldRunStartupTasks) return;
      if (!(await refreshSessionInBackground({ showDueInvoiceNotice: true }))) return;
      if (!activeRef.current) return;
      try {
        const version = await app.getVersionControl();
        if (!activeRef.current) return;
        if (version.ok && !(await callbacksRef.current.onStartupVersionControlDetected(version.data))) return;
      } catch {
        // Without a version reply the chain goes on.
      }
      if (!activeRef.current) return;
      try {
        const announcement = await app.getClientAnnouncement();
        if (!activeRef.current) return;
        if (announcement.ok) await callbacksRef.current.onStartupClientAnnouncementDetected(announcement.data);
      } catch {
        // Announcements are optional.
      }
      if (!activeRef.current) return;
      try {
        const settings = await getSettings();
        if (!activeRef.current || !settings.ok || settings.data?.autoConnect !== true) return;
      } catch {
        return;
      }
      callbacksRef.current.onStartupAutoConnect();
    })();
  }, [authState, getSettings, refreshSessionInBackground]);

  const dismissLogoutFailure = useCallback(() => setLogoutFailure(null), []);

  return {
    authState,
    isAuthenticated: authState === 'cached' || authState === 'verified',
    isBootstrapping: authState === 'bootstrapping',
    currentUser,
    purchasableProducts,
    isSessionRefreshing,
    isSessionRefreshSucceeded,
    logoutFailure,
    dismissLogoutFailure,
    handleLoginSuccess,
    handleLogout,
    refreshSessionInBackground,
  };
}
