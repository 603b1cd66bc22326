import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { buildAffiliateInviteUrl } from '../components/buildAffiliateInviteUrl';
import { ErrorNotice } from '../components/ErrorNotice';
import { formatIpcError } from '../i18n/formatIpcError';
import { useI18n } from '../i18n/I18nProvider';
import { NoticeLayer } from '../notices/NoticeLayer';
import { useNoticeCenter } from '../notices/useNoticeCenter';
import { useAuthSession } from '../session/useAuthSession';
import { CheckerScreen } from '../views/CheckerScreen/CheckerScreen';
import { HomeScreen } from '../views/HomeScreen/HomeScreen';
import { NodesScreen } from '../views/NodesScreen/NodesScreen';
import { ProductsScreen } from '../views/ProductsScreen/ProductsScreen';
import { StoreScreen } from '../views/StoreScreen/StoreScreen';
import { ForgotPasswordScreen } from '../views/ForgotPasswordScreen/ForgotPasswordScreen';
import { LoginScreen } from '../views/LoginScreen/LoginScreen';
import { RegisterScreen } from '../views/RegisterScreen/RegisterScreen';
import { TrafficRecordsScreen } from '../views/traffic/TrafficRecordsScreen';
import { UserCenterScreen } from '../views/userCenter/UserCenterScreen';
import { SettingsScreen, type SettingsLeaveResult } from '../views/SettingsScreen/SettingsScreen';
import { formatBytes } from '../vpn/formatTraffic';
import { useRendererEnvironment } from './useRendererEnvironment';
import { useStoreProducts } from './useStoreProducts';
import { useWorkspaceContainers, type WorkspaceContainers } from './useWorkspaceContainers';

export const WORKSPACE_VIEWS = [
  'home',
  'nodes',
  'store',
  'products',
  'settings',
  'checker',
  'traffic-records',
  'user-center',
] as const;
export type WorkspaceView = (typeof WORKSPACE_VIEWS)[number];
export type AuthView = 'login' | 'register' | 'forgot-password';
export type LoginPrefill = { email?: string; password?: string };

// The view switch: creates the state containers once, joins them and picks the view.
export function AppViews() {
  const { t, locale } = useI18n();
  const environment = useRendererEnvironment({ t });
  const { isMountedRef } = environment;
  const noticeCenter = useNoticeCenter({ isMountedRef, locale });
  const [workspaceView, setWorkspaceView] = useState<WorkspaceView>('home');
  const [authView, setAuthView] = useState<AuthView>('login');
  const [prefill, setPrefill] = useState<LoginPrefill>({});

  // The session is built before the containers it feeds, so it reaches them through the latest
  // render's values.
  const latestRef = useRef<{ containers: WorkspaceContainers; resetStoreState: () => void } | null>(null);
  const latest = () => {
    if (!latestRef.current) throw new Error('AppViews containers are not ready');
    return latestRef.current;
  };

  const session = useAuthSession({
    isMountedRef,
    onApplyAuthenticatedSelectionState: (packages) => latest().containers.onApplyAuthenticatedSelectionState(packages),
    onStartupAutoConnect: () => latest().containers.onStartupAutoConnect(),
    onResetApplicationState: () => {
      const { containers, resetStoreState } = latest();
      containers.resetWorkspaceContainers();
      resetStoreState();
      setWorkspaceView('home');
      setAuthView('login');
      setPrefill({});
    },
    onRuntimeConfigChanged: noticeCenter.handleRuntimeConfigChanged,
    onDueInvoicesDetected: noticeCenter.handleDueInvoicesDetected,
    onStartupVersionControlDetected: noticeCenter.handleStartupVersionControlDetected,
    onStartupClientAnnouncementDetected: noticeCenter.handleStartupClientAnnouncementDetected,
  });

  const containers = useWorkspaceContainers({
    isMountedRef,
    isRendererVisible: environment.isRendererVisible,
    nodeListFallbackText: environment.nodeListFallbackText,
    affiliateInviteUrl: buildAffiliateInviteUrl(session.currentUser?.affiliateId),
    isHomeView: session.isAuthenticated && workspaceView === 'home',
    t,
  });
  const store = useStoreProducts({ isMountedRef, t });

  useLayoutEffect(() => {
    latestRef.current = { containers, resetStoreState: store.resetStoreState };
  });

  const focus = session.isAuthenticated ? 'workspace' : 'login';
  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute('data-app-focus', focus);
    return () => {
      if (root.getAttribute('data-app-focus') === focus) root.removeAttribute('data-app-focus');
    };
  }, [focus]);

  let view = null;
  if (session.isBootstrapping) {
    view = null;
  } else if (session.isAuthenticated) {
    view = (
      <div className="app-view-transition" key={workspaceView}>
        {renderWorkspaceView(workspaceView, {
          containers,
          session,
          store,
          isMountedRef,
          goHome: () => setWorkspaceView('home'),
          open: setWorkspaceView,
          onLeaveSettings: ({ reconnectRequired }) => {
            setWorkspaceView('home');
            if (reconnectRequired && containers.vpn.vpnState === 'connected') {
              noticeCenter.handleSettingsReconnectRequired();
            }
          },
        })}
      </div>
    );
  } else {
    view = (
      <div className="app-view-transition" key={`auth-${authView}`}>
        {authView === 'login' ? (
          <LoginScreen
            prefillEmail={prefill.email}
            prefillPassword={prefill.password}
            onLoginSuccess={async (reply) => {
              await session.handleLoginSuccess(reply);
              // The typed password must not outlive the sign-in it was for.
              setPrefill({});
              setWorkspaceView('home');
            }}
            onNavigateToRegister={() => setAuthView('register')}
            onNavigateToForgotPassword={() => setAuthView('forgot-password')}
          />
        ) : authView === 'register' ? (
          <RegisterScreen
            onBack={() => setAuthView('login')}
            onRegisterSuccess={(email, password) => {
              setPrefill({ email, password });
              setAuthView('login');
            }}
          />
        ) : (
          <ForgotPasswordScreen
            onBack={() => setAuthView('login')}
            onDone={(email) => {
              setPrefill({ email });
              setAuthView('login');
            }}
          />
        )}
        {session.logoutFailure ? (
          <ErrorNotice
            title={t('common.error.noticeTitle')}
            description={formatIpcError(session.logoutFailure.error, { t })}
            onDismiss={session.dismissLogoutFailure}
          />
        ) : null}
      </div>
    );
  }

  return (
    <>
      {view}
      <NoticeLayer noticeCenter={noticeCenter} t={t} vpnDialogs={containers.vpn} formatBytes={formatBytes} />
    </>
  );
}

type WorkspaceContext = {
  containers: WorkspaceContainers;
  session: ReturnType<typeof useAuthSession>;
  store: ReturnType<typeof useStoreProducts>;
  isMountedRef: RefObject<boolean>;
  goHome: () => void;
  open: (view: WorkspaceView) => void;
  onLeaveSettings: (result: SettingsLeaveResult) => void;
};

// The screen of one workspace view, fed from the containers and the session.
function renderWorkspaceView(view: WorkspaceView, context: WorkspaceContext) {
  if (!(WORKSPACE_VIEWS as readonly string[]).includes(view)) {
    throw new Error(`Unexpected workspace view: ${String(view)}`);
  }
  const { containers, session, store, isMountedRef, goHome, open } = context;
  const { selection, vpn, latency } = containers;
  switch (view) {
    case 'home':
      return (
        <HomeScreen
          node={selection.selectedNode}
          nodeLatencyEntry={
            selection.selectedNodeId === null ? null : (containers.nodeLatencyById[selection.selectedNodeId] ?? null)
          }
          selectedPackage={selection.selectedPackage}
          productCatalog={session.purchasableProducts}
          selectedModeKey={selection.selectedModeKey}
          vpnState={vpn.vpnState}
          vpnDetail={vpn.vpnDetail}
          dismissedVpnDetail={vpn.dismissedVpnDetail}
          onDismissVpnDetail={vpn.dismissVpnDetail}
          pauseStartedAtMs={vpn.pauseStartedAtMs}
          pauseUntilMs={vpn.pauseUntilMs}
          connectedDurationSeconds={vpn.connectedDurationSeconds}
          trafficUploadTotalBytes={vpn.trafficSnapshot.uploadTotalBytes}
          trafficDownloadTotalBytes={vpn.trafficSnapshot.downloadTotalBytes}
          trafficSamples={vpn.trafficSamples}
          isVpnActionInFlight={vpn.isVpnActionInFlight}
          isSelectionSaving={selection.isSelectionSaving}
          isSessionRefreshing={session.isSessionRefreshing}
          isSessionRefreshSucceeded={session.isSessionRefreshSucceeded}
          onToggleVpn={vpn.toggleVpnConnection}
          onRefreshSession={() => void session.refreshSessionInBackground({ checkRuntimeConfigChange: true })}
          onSelectMode={(modeKey) => void selection.selectMode(modeKey)}
          onOpenNodes={() => open('nodes')}
          onOpenProducts={() => open('products')}
          onOpenStore={() => {
            void store.openStore('home');
            open('store');
          }}
          onOpenSettings={() => open('settings')}
          onOpenChecker={() => open('checker')}
          onOpenTrafficRecords={() => open('traffic-records')}
          onOpenUserCenter={() => open('user-center')}
        />
      );
    case 'nodes':
      return (
        <NodesScreen
          nodes={selection.nodes}
          selectedNodeId={selection.selectedNodeId}
          nodeLatencyById={containers.nodeLatencyById}
          isLatencyTesting={latency.isNodeLatencyTesting}
          isLatencyTestDisabled={latency.isNodeLatencyTestDisabled}
          latencyStatusMessage={latency.nodeLatencyStatusMessage}
          onSelectNode={async (node) => {
            if (await selection.selectNode(node)) open('home');
          }}
          onTestLatency={() => void latency.testNodeLatencies()}
          onBack={goHome}
        />
      );
    case 'products':
      return (
        <ProductsScreen
          packages={selection.packages}
          productCatalog={session.purchasableProducts}
          selectedPackageIndex={selection.packages.length > 0 ? selection.selectedPackageIndex : null}
          onSelectPackage={async (index) => {
            if (await selection.selectPackage(index)) open('home');
          }}
          onBack={goHome}
          onOpenStore={() => {
            void store.openStore('products');
            open('store');
          }}
        />
      );
    case 'store':
      return (
        <StoreScreen
          products={store.storeProducts}
          isLoading={store.isStoreLoading}
          errorMessage={store.storeLoadErrorMessage}
          onRetry={() => void store.loadStoreProducts()}
          onBack={() => open(store.storeBackView)}
          isMountedRef={isMountedRef}
        />
      );
    case 'settings':
      return <SettingsScreen onBack={context.onLeaveSettings} />;
    case 'checker':
      return <CheckerScreen onBack={goHome} />;
    case 'traffic-records':
      return (
        <TrafficRecordsScreen
          selectedPackage={selection.selectedPackage}
          serverTimezone={selection.serverTimezone}
          responseAt={selection.responseAt}
          isRefreshing={session.isSessionRefreshing}
          onRefresh={() => session.refreshSessionInBackground({ forceReloadPackages: true })}
          onBack={goHome}
        />
      );
    case 'user-center':
      return <UserCenterScreen user={session.currentUser} onLogout={session.handleLogout} onBack={goHome} />;
  }
}
