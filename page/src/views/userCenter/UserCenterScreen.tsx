import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { requireAppBridge } from '../../bridge/createAppBridge';
import { AppTopBar } from '../../components/AppTopBar';
import { buildAffiliateInviteUrl } from '../../components/buildAffiliateInviteUrl';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { ErrorNotice } from '../../components/ErrorNotice';
import { openAccountPage } from '../../components/openAccountPage';
import { useI18n } from '../../i18n/I18nProvider';
import type { MessageKey } from '../../i18n/messages';
import { Icon, type IconProps } from '../../icons/Icon';
import type { SessionUser } from '../../session/normalizeSession';
import { toTrimmedText } from '../../shared/values';
import { amountText, avatarInitial, avatarSource, copyText, wholeNumberText } from './userCenterValues';
import './UserCenterScreen.css';

export const ACCOUNT_PAGES = {
  recharge: 'clientarea.php?action=addfunds',
  billing: 'clientarea.php?action=invoices',
  ticket: 'supporttickets.php',
  affiliate: 'affiliates.php',
} as const;

export const COPY_STATE_MS = 1600;
const AVATAR_SIZE = 200;

type CopyState = 'idle' | 'copied' | 'failed';

export type UserCenterScreenProps = {
  user: SessionUser | null;
  onLogout: () => Promise<unknown>;
  onBack: () => void;
};

type LinkButtonProps = {
  className: string;
  path: string;
  label: MessageKey;
  inFlight: ReadonlySet<string>;
  onOpen: (path: string) => void;
};

export function UserCenterScreen({ user, onLogout, onBack }: UserCenterScreenProps) {
  const { t } = useI18n();
  const mountedRef = useRef(true);
  useEffect(() => {
    mountedRef.current = true;
    return () => {
      mountedRef.current = false;
    };
  }, []);

  const name = toTrimmedText(user?.name);
  const email = toTrimmedText(user?.email);
  const placeholder = t('common.valuePlaceholder');
  const currency = toTrimmedText(user?.currency) ?? t('common.currencyPlaceholder');
  const inviteUrl = buildAffiliateInviteUrl(user?.affiliateId);

  // Avatar: asked again whenever the e-mail changes; a late reply for an older e-mail is dropped.
  const [avatar, setAvatar] = useState<string | null>(null);
  const [avatarFailed, setAvatarFailed] = useState(false);
  useEffect(() => {
    setAvatarFailed(false);
    setAvatar(null);
    if (email === null) return undefined;
    let current = true;
    void (async () => {
      let source: string | null = null;
      try {
        const reply = await requireAppBridge().getAvatar({ email, size: AVATAR_SIZE });
        source = reply.ok ? avatarSource(reply.data) : null;
      } catch {
        source = null;
      }
      if (current && mountedRef.current) setAvatar(source);
    })();
    return () => {
      current = false;
    };
  }, [email]);

  // Link buttons: one request per path at a time, different paths side by side.
  const inFlightRef = useRef(new Set<string>());
  const [inFlight, setInFlight] = useState<ReadonlySet<string>>(new Set());
  const [linkError, setLinkError] = useState<string | null>(null);
  const openPage = useCallback(
    async (path: string) => {
      if (inFlightRef.current.has(path)) return;
      inFlightRef.current.add(path);
      setInFlight(new Set(inFlightRef.current));
      const failure = await openAccountPage(path, t);
      inFlightRef.current.delete(path);
      if (!mountedRef.current) return;
      setInFlight(new Set(inFlightRef.current));
      if (failure !== null) setLinkError(failure);
    },
    [t],
  );

  // Copy state falls back to idle 1600 ms after the last press, and at once for a new link.
  const [copyState, setCopyState] = useState<CopyState>('idle');
  const copyTimerRef = useRef<ReturnType<typeof setTimeout> | null>(null);
  const copyPressRef = useRef(0);
  const clearCopyTimer = () => {
    if (copyTimerRef.current !== null) clearTimeout(copyTimerRef.current);
    copyTimerRef.current = null;
  };
  useEffect(() => {
    clearCopyTimer();
    copyPressRef.current += 1;
    setCopyState('idle');
  }, [inviteUrl]);
  useEffect(() => clearCopyTimer, []);
  const copyInvite = async () => {
    const press = ++copyPressRef.current;
    clearCopyTimer();
    copyTimerRef.current = setTimeout(() => {
      copyTimerRef.current = null;
      if (mountedRef.current) setCopyState('idle');
    }, COPY_STATE_MS);
    const copied = inviteUrl !== null && (await copyText(inviteUrl));
    if (mountedRef.current && press === copyPressRef.current) setCopyState(copied ? 'copied' : 'failed');
  };

  // Sign-out behind its dialog.
  const [dialogOpen, setDialogOpen] = useState(false);
  const [loggingOut, setLoggingOut] = useState(false);
  const loggingOutRef = useRef(false);
  const confirmLogout = async () => {
    if (loggingOutRef.current) return;
    loggingOutRef.current = true;
    setLoggingOut(true);
    try {
      await onLogout();
    } finally {
      loggingOutRef.current = false;
      if (mountedRef.current) {
        setLoggingOut(false);
        setDialogOpen(false);
      }
    }
  };

  const copyLabel =
    copyState === 'copied'
      ? t('userCenter.affiliate.copySuccess')
      : copyState === 'failed'
        ? t('userCenter.affiliate.copyFailed')
        : t('userCenter.affiliate.copyLink');
  const showImage = avatar !== null && !avatarFailed;

  return (
    <main className="app-screen user-center-screen" aria-label={t('userCenter.page.aria')}>
      <div className="app-topbar-shell">
        <AppTopBar
          title={t('userCenter.title')}
          backLabel={t('userCenter.back.aria')}
          onBack={onBack}
          right={
            <button
              type="button"
              className="app-topbar-action user-center-logout"
              aria-label={loggingOut ? t('userCenter.logout.loadingAria') : t('userCenter.logout.aria')}
              disabled={loggingOut}
              onClick={() => setDialogOpen(true)}
            >
              {loggingOut ? <span className="loading-spinner" aria-hidden="true" /> : <Icon name="right-from-bracket" />}
            </button>
          }
        />
        <section className="user-center-list" aria-label={t('userCenter.content.aria')}>
          <section className="card-shell user-center-card user-center-profile" aria-label={t('userCenter.profile.aria')}>
            <div className="user-center-avatar">
              {showImage ? (
                <img
                  className="user-center-avatar-image"
                  src={avatar}
                  alt={t('userCenter.avatar.alt')}
                  referrerPolicy="no-referrer"
                  onError={() => setAvatarFailed(true)}
                />
              ) : (
                <span className="user-center-avatar-initial" aria-hidden="true">
                  {avatarInitial(name, email)}
                </span>
              )}
            </div>
            <div className="user-center-profile-text">
              <p className="user-center-name">{name ?? t('userCenter.profile.unnamedUser')}</p>
              <p className="user-center-email">{email ?? t('userCenter.profile.unboundEmail')}</p>
              <p className="user-center-client-id">
                {t('userCenter.profile.clientId', {
                  id: wholeNumberText(user?.clientId, placeholder, { positiveOnly: true }),
                })}
              </p>
            </div>
          </section>

          <Card className="user-center-balance" aria={t('userCenter.balance.aria')} icon="wallet" title={t('userCenter.balance.title')}>
            <div className="user-center-row">
              <div className="user-center-figure">
                <span className="user-center-figure-label">{t('userCenter.balance.valueLabel')}</span>
                <span className="user-center-figure-value">
                  {amountText(user?.balance, placeholder)} <span className="user-center-unit">{currency}</span>
                </span>
              </div>
              <LinkButton
                className="user-center-recharge"
                path={ACCOUNT_PAGES.recharge}
                label="userCenter.balance.recharge"
                inFlight={inFlight}
                onOpen={openPage}
              />
            </div>
            <Note>{t('userCenter.balance.note')}</Note>
          </Card>

          <Card className="user-center-affiliate" aria={t('userCenter.affiliate.aria')} icon="user-plus" title={t('userCenter.affiliate.title')}>
            <div className="user-center-affiliate-stats">
              <div className="user-center-stat user-center-stat--accent">
                <span className="user-center-stat-label">{t('userCenter.affiliate.visitorsLabel')}</span>
                <span className="user-center-stat-value">{wholeNumberText(user?.affiliateVisitors, placeholder)}</span>
                <button
                  type="button"
                  className="user-center-button user-center-copy"
                  aria-label={copyLabel}
                  data-copy-state={copyState}
                  disabled={inviteUrl === null}
                  onClick={() => void copyInvite()}
                >
                  {copyLabel}
                </button>
              </div>
              <div className="user-center-stat user-center-stat--info">
                <span className="user-center-stat-label">{t('userCenter.affiliate.commissionLabel')}</span>
                <span className="user-center-stat-value">
                  {amountText(user?.affiliateBalance, placeholder)} <span className="user-center-unit">{currency}</span>
                </span>
                <LinkButton
                  className="user-center-affiliate-center"
                  path={ACCOUNT_PAGES.affiliate}
                  label="userCenter.affiliate.center"
                  inFlight={inFlight}
                  onOpen={openPage}
                />
              </div>
            </div>
            <Note>{t('userCenter.affiliate.note')}</Note>
          </Card>

          <Card className="user-center-billing" aria={t('userCenter.billing.aria')} icon="money-check-dollar" title={t('userCenter.billing.title')}>
            <div className="user-center-row">
              <p className="user-center-counts">
                <span>
                  <span className="user-center-count">{wholeNumberText(user?.numDueInvoices, placeholder)}</span>{' '}
                  {t('userCenter.billing.dueInvoicesSuffix')}
                </span>
                <span>
                  <span className="user-center-count">{wholeNumberText(user?.numOverdueInvoices, placeholder)}</span>{' '}
                  {t('userCenter.billing.overdueInvoicesSuffix')}
                </span>
              </p>
              <LinkButton
                className="user-center-billing-center"
                path={ACCOUNT_PAGES.billing}
                label="userCenter.billing.center"
                inFlight={inFlight}
                onOpen={openPage}
              />
            </div>
          </Card>

          <Card className="user-center-ticket" aria={t('userCenter.ticket.aria')} icon="ticket" title={t('userCenter.ticket.title')}>
            <div className="user-center-row">
              <p className="user-center-counts">
                <span>
                  <span className="user-center-count">{wholeNumberText(user?.numActiveTickets, placeholder)}</span>{' '}
                  {t('userCenter.ticket.activeTicketsSuffix')}
                </span>
              </p>
              <LinkButton
                className="user-center-ticket-center"
                path={ACCOUNT_PAGES.ticket}
                label="userCenter.ticket.center"
                inFlight={inFlight}
                onOpen={openPage}
              />
            </div>
          </Card>
        </section>
      </div>
      {linkError !== null ? (
        <ErrorNotice title={t('common.error.noticeTitle')} description={linkError} onDismiss={() => setLinkError(null)} />
      ) : null}
      <ConfirmDialog
        open={dialogOpen}
        title={t('userCenter.logoutDialog.title')}
        description={
          <>
            {t('userCenter.logoutDialog.desc1')}
            <br />
            {t('userCenter.logoutDialog.desc2')}
          </>
        }
        cancelText={t('userCenter.logoutDialog.cancel')}
        confirmText={t('userCenter.logoutDialog.confirm')}
        confirmingText={t('userCenter.logoutDialog.confirming')}
        isConfirming={loggingOut}
        onConfirm={() => void confirmLogout()}
        onCancel={() => setDialogOpen(false)}
      />
    </main>
  );
}

function Card({
  className,
  aria,
  icon,
  title,
  children,
}: {
  className: string;
  aria: string;
  icon: IconProps['name'];
  title: string;
  children: ReactNode;
}) {
  return (
    <section className={`card-shell user-center-card ${className}`} aria-label={aria}>
      <h2 className="user-center-card-title">
        <Icon name={icon} className="user-center-card-icon" />
        {title}
      </h2>
      {children}
    </section>
  );
}

function Note({ children }: { children: ReactNode }) {
  return (
    <p className="user-center-note">
      <Icon name="circle-info" className="user-center-note-icon" />
      <span>{children}</span>
    </p>
  );
}

function LinkButton({ className, path, label, inFlight, onOpen }: LinkButtonProps) {
  const { t } = useI18n();
  const loading = inFlight.has(path);
  return (
    <button
      type="button"
      className={`user-center-button user-center-link ${className}${loading ? ' user-center-button--loading' : ''}`}
      aria-label={t(`${label}.${loading ? 'loadingAria' : 'aria'}` as MessageKey)}
      aria-busy={loading}
      disabled={loading}
      onClick={() => onOpen(path)}
    >
      <span className="user-center-button-label">{t(label)}</span>
      {loading ? <span className="loading-spinner user-center-button-spinner" aria-hidden="true" /> : null}
    </button>
  );
}

