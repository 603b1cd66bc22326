import { memo, useMemo, type ReactNode } from 'react';
import { AppTopBar } from '../../components/AppTopBar';
import { FlagIcon } from '../../flags/FlagIcon';
import { useI18n } from '../../i18n/I18nProvider';
import type { MessageKey } from '../../i18n/messages';
import type { TranslateFn } from '../../i18n/translate';
import { Icon } from '../../icons/Icon';
import { latencyLevelOf, type LatencyLevel } from '../../shared/latencyBand';
import {
  groupExitRows,
  logoAddress,
  logoInitial,
  PROBES_PER_SERVICE,
  probeStatistics,
  type CheckStatus,
  type ExitGroup,
} from './checkerModel';
import type { AddressCard, ReachableRow } from './checkerRun';
import type { PeerConnectionFactory } from './stunQuery';
import { useConnectivityCheck } from './useConnectivityCheck';
import './checker.css';

export type CheckerScreenProps = {
  onBack: () => void;
  // The webview's own peer connections unless a test hands in others.
  peerConnections?: () => PeerConnectionFactory | null;
};

const STATUS_KEY: Readonly<Record<Exclude<CheckStatus, 'ready'>, MessageKey>> = {
  loading: 'checker.status.loading',
  failed: 'checker.status.failed',
  unavailable: 'checker.status.unavailable',
  unreachable: 'checker.status.unreachable',
  unsupported: 'checker.status.unsupported',
};

function StatusText({ status, t }: { status: CheckStatus; t: TranslateFn }) {
  return (
    <span className={`checker-status-text checker-status-text--${status}`}>
      {status === 'loading' ? <span className="loading-spinner checker-status-spinner" aria-hidden="true" /> : null}
      {status === 'ready' ? t('common.valuePlaceholder') : t(STATUS_KEY[status])}
    </span>
  );
}

// A present value is shown as it is; otherwise the text of its status.
function Value({ value, status, t, children }: { value: string; status: CheckStatus; t: TranslateFn; children?: ReactNode }) {
  if (value === '') return <StatusText status={status} t={t} />;
  return <span className="checker-value">{children ?? value}</span>;
}

function ServiceLogo({ name, logo, className }: { name: string; logo: string; className: string }) {
  const address = logoAddress(logo);
  if (address === null) {
    return (
      <span className={`${className} checker-logo--badge`} aria-hidden="true">
        {logoInitial(name)}
      </span>
    );
  }
  return (
    <img
      className={className}
      src={address}
      alt=""
      loading="lazy"
      decoding="async"
      referrerPolicy="no-referrer"
    />
  );
}

function CountryValue({ country, countryCode, status, t }: { country: string; countryCode: string; status: CheckStatus; t: TranslateFn }) {
  if (country === '') return <StatusText status={status} t={t} />;
  return (
    <span className="checker-value checker-country">
      {countryCode ? (
        <FlagIcon
          countryCode={countryCode}
          className="checker-flag"
          imageClassName="checker-flag__image"
          fallbackClassName="checker-flag__fallback"
        />
      ) : null}
      <span className="checker-country__name">{country}</span>
    </span>
  );
}

function Metric({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="checker-metric">
      <dt className="checker-metric__label">{label}</dt>
      <dd className="checker-metric__value">{children}</dd>
    </div>
  );
}

function AddressCardView({ title, card, t }: { title: string; card: AddressCard; t: TranslateFn }) {
  return (
    <article className="checker-item checker-address-card" aria-label={title}>
      <h3 className="checker-item__title">{title}</h3>
      <dl className="checker-metrics">
        <Metric label={title}>
          <Value value={card.ip} status={card.status.ip} t={t} />
        </Metric>
        <Metric label={t('checker.local.asn')}>
          <Value value={card.asn} status={card.status.asn} t={t} />
        </Metric>
        <Metric label={t('checker.local.isp')}>
          <Value value={card.isp} status={card.status.isp} t={t} />
        </Metric>
        <Metric label={t('checker.local.country')}>
          <CountryValue country={card.country} countryCode={card.countryCode} status={card.status.country} t={t} />
        </Metric>
        <Metric label={t('checker.local.region')}>
          <Value value={card.region} status={card.status.region} t={t} />
        </Metric>
      </dl>
    </article>
  );
}

function Leveled({ level, children }: { level: LatencyLevel; children: ReactNode }) {
  return <span className={`checker-value checker-level checker-level--${level}`}>{children}</span>;
}

// Redrawn only when its own row is replaced.
const ReachabilityCard = memo(function ReachabilityCard({ row, t }: { row: ReachableRow; t: TranslateFn }) {
  const stats = probeStatistics(row.probes);
  const rowStatus: CheckStatus = row.status;
  const dots = Array.from({ length: PROBES_PER_SERVICE }, (_, i) => row.probes[i]?.level ?? 'unknown');
  return (
    <article className="checker-item checker-reachability-card" aria-label={row.name}>
      <div className="checker-service">
        <ServiceLogo name={row.name} logo={row.logo} className="checker-logo" />
        <h3 className="checker-service__name">{row.name}</h3>
      </div>
      <div className="checker-dots" aria-hidden="true">
        {dots.map((level, i) => (
          <span key={i} className={`checker-dot checker-dot--${level}`} />
        ))}
      </div>
      <dl className="checker-metrics checker-metrics--row">
        <Metric label={t('checker.reachability.average')}>
          {row.averageMs === null ? (
            <StatusText status={rowStatus} t={t} />
          ) : (
            <Leveled level={latencyLevelOf(row.averageMs)}>{t('checker.latencyMs', { value: row.averageMs })}</Leveled>
          )}
        </Metric>
        <Metric label={t('checker.reachability.successRate')}>
          {stats.successRate === null ? (
            <StatusText status={rowStatus} t={t} />
          ) : (
            <Leveled level={stats.successLevel}>{`${stats.successRate}%`}</Leveled>
          )}
        </Metric>
        <Metric label={t('checker.reachability.stability')}>
          {stats.stability === 'unknown' ? (
            <StatusText status={rowStatus} t={t} />
          ) : (
            <Leveled level={stats.stabilityLevel}>{t(`checker.reachability.stability.${stats.stability}`)}</Leveled>
          )}
        </Metric>
      </dl>
    </article>
  );
});

function ExitGroupCard({ group, t }: { group: ExitGroup; t: TranslateFn }) {
  return (
    <article className="checker-item checker-result-card" aria-label={group.ip}>
      <dl className="checker-metrics">
        <Metric label={t('checker.table.ip')}>
          <span className="checker-value checker-result-card__ip">{group.ip}</span>
        </Metric>
        <Metric label={t('checker.table.country')}>
          <CountryValue country={group.country} countryCode={group.countryCode} status={group.countryStatus} t={t} />
        </Metric>
        <Metric label={t('checker.table.isp')}>
          <Value value={group.isp} status={group.ispStatus} t={t} />
        </Metric>
        <Metric label={t('checker.table.services')}>
          <ul className="checker-result-services">
            {group.rows.map((row) => (
              <li key={row.id} className="checker-result-service" title={row.name}>
                <span className="checker-result-logo-frame">
                  <ServiceLogo name={row.name} logo={row.logo} className="checker-result-logo" />
                </span>
                <span className="checker-result-service__name">{row.name}</span>
              </li>
            ))}
          </ul>
        </Metric>
      </dl>
    </article>
  );
}

function LoadingCard({ t }: { t: TranslateFn }) {
  return (
    <div className="checker-item checker-loading-card" role="status" aria-live="polite">
      <span className="loading-spinner" aria-hidden="true" />
      <span>{t('checker.status.loading')}</span>
    </div>
  );
}

function Section({ title, subtitle, children }: { title: string; subtitle?: string; children: ReactNode }) {
  return (
    <section className="checker-section" aria-label={title}>
      <header className="checker-section__header">
        <h2 className="checker-section__title">{title}</h2>
        {subtitle ? <p className="checker-section__subtitle">{subtitle}</p> : null}
      </header>
      {children}
    </section>
  );
}

// The connectivity test: public addresses, reachability of well-known services and the exit IP
// each of them sees, all started together when the view opens and on refresh.
export function CheckerScreen({ onBack, peerConnections }: CheckerScreenProps) {
  const { t } = useI18n();
  const check = useConnectivityCheck(peerConnections);
  const groups = useMemo(() => groupExitRows(check.exitRows), [check.exitRows]);

  return (
    <section className="app-screen checker-screen" aria-label={t('checker.page.aria')}>
      <div className="app-topbar-shell">
        <AppTopBar
          className="checker-header"
          title={t('checker.title')}
          backLabel={t('checker.back.aria')}
          onBack={onBack}
          right={
            <button
              type="button"
              className="app-topbar-action checker-refresh-button"
              aria-label={t('checker.refresh.aria')}
              onClick={check.refresh}
            >
              <Icon name="rotate" className="app-topbar-icon" />
            </button>
          }
        />
        {/* Focusable, so the keys scroll the results, which hold no control of their own. */}
        <div className="checker-scroll" role="region" aria-label={t('checker.content.aria')} tabIndex={0}>
          {check.error !== null ? (
            <p className="checker-error" role="status">
              <Icon name="triangle-exclamation" className="checker-error__icon" />
              <span>{check.error}</span>
            </p>
          ) : null}
          <Section title={t('checker.local.title')}>
            <div className="checker-grid checker-grid--local">
              <AddressCardView title={t('checker.local.ipv4')} card={check.ipv4} t={t} />
              <AddressCardView title={t('checker.local.ipv6')} card={check.ipv6} t={t} />
            </div>
          </Section>
          <Section title={t('checker.reachability.title')} subtitle={t('checker.reachability.subtitle')}>
            {check.reachableRows.length === 0 ? (
              <LoadingCard t={t} />
            ) : (
              <div className="checker-grid checker-grid--reachability">
                {check.reachableRows.map((row) => (
                  <ReachabilityCard key={row.id} row={row} t={t} />
                ))}
              </div>
            )}
          </Section>
          <Section title={t('checker.results.title')} subtitle={t('checker.results.subtitle')}>
            {check.exitRows.length === 0 ? (
              <LoadingCard t={t} />
            ) : (
              <div className="checker-grid checker-grid--results">
                {groups.map((group) => (
                  <ExitGroupCard key={group.key} group={group} t={t} />
                ))}
              </div>
            )}
          </Section>
        </div>
      </div>
    </section>
  );
}
