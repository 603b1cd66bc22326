import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { buildAffiliateInviteUrl } from '../components/buildAffiliateInviteUrl';
import { ErrorNotice } from '../components/ErrorNotice';
import { PageState } from '../components/PageState';
import { formatIpcError } from '../i18n/formatIpcError';
import { useI18n } from '../i18n/I18nProvider';
import { NoticeLayer } from '../notices/NoticeLayer';
import { useNoticeCenter } from '../notices/useNoticeCenter';
import { useAuthSession } from '../session/useAuthSession';
import { CheckerScreen } from '../views/CheckerScreen/CheckerScreen';
import { ForgotPasswordScreen } from '../views/ForgotPasswordScreen/ForgotPasswordScreen';
import { LoginScreen } from '../views/LoginScreen/LoginScreen';
import { RegisterScreen } from '../views/RegisterScreen/RegisterScreen';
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

type WorkspaceNavigation = {
  goHome: () => void;
  open: (view: WorkspaceView) => void;
  onLeaveSettings: (result: SettingsLeaveResult) => void;
};

// Views that are not built yet show their name.
function renderWorkspaceView(view: WorkspaceView, navigation: WorkspaceNavigation) {
  if (!(WORKSPACE_VIEWS as readonly string[]).includes(view)) {
    throw new Error(`Unexpected workspace view: ${String(view)}`);
  }
  switch (view) {
    case 'settings':
      return <SettingsScreen onBack={navigation.onLeaveSettings} />;
    case 'checker':
      return <CheckerScreen onBack={navigation.goHome} />;
    default:
      return (
        <section className="app-screen workspace-placeholder" data-view={view}>
          <PageState className="page-state" title={view} ariaLabel={view} />
          {view === 'home' ? <PlaceholderHomeEntries open={navigation.open} /> : null}
        </section>
      );
  }
}

// Until the home view exists, its entries to the views that do.
function PlaceholderHomeEntries({ open }: { open: (view: WorkspaceView) => void }) {
  const { t } = useI18n();
  return (
    <nav className="workspace-placeholder__entries">
      <button type="button" aria-label={t('home.settings.aria')} onClick={() => open('settings')}>
        {t('home.settings.aria')}
      </button>
      <button type="button" aria-label={t('home.checker.aria')} onClick={() => open('checker')}>
        {t('home.checker.aria')}
      </button>
    </nav>
  );
}
