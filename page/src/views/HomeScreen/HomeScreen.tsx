import { useRef } from 'react';
import { ErrorNotice } from '../../components/ErrorNotice';
import { NodeRow } from '../../components/NodeRow';
import { ProductCard } from '../../components/ProductCard';
import { useI18n } from '../../i18n/I18nProvider';
import type { MessageKey } from '../../i18n/messages';
import { Icon } from '../../icons/Icon';
import type { IconName } from '../../icons/iconGlyphs';
import type { NodeRecord } from '../../nodes/buildNodeList';
import type { ModeKey, ServicePackage } from '../../selection/useSelectionState';
import { formatBitRate, formatBytes, type FormattedAmount } from '../../vpn/formatTraffic';
import type { NodeLatencyEntry } from '../../vpn/useNodeLatencyMap';
import type { TrafficSample, VpnState } from '../../vpn/useVpnRuntime';
import { useLatestCallback } from '../useLatestCallback';
import {
  buildRateChartPaths,
  CHART_HEIGHT,
  CHART_WIDTH,
  formatConnectedDuration,
  HOME_MODES,
  homeRingClass,
  homeStatusKey,
  isPaused,
  MODE_CARDS,
  nodeAreaCard,
  vpnNoticeText,
  type ModeCardKind,
} from './homeModel';
import { useBottomStack } from './useBottomStack';
import { usePauseRing } from './usePauseRing';
import './HomeScreen.css';

export type HomeScreenProps = {
  node: NodeRecord | null;
  nodeLatencyEntry: NodeLatencyEntry | null;
  selectedPackage: ServicePackage | null;
  productCatalog: readonly unknown[];
  selectedModeKey: ModeKey;
  vpnState: VpnState;
  vpnDetail: string | null;
  // The last detail whose notice the user dismissed; the VPN state keeps it across visits.
  dismissedVpnDetail: string | null;
  onDismissVpnDetail: (detail: string | null) => void;
  pauseStartedAtMs: number | null;
  pauseUntilMs: number | null;
  connectedDurationSeconds: number;
  trafficUploadTotalBytes: number;
  trafficDownloadTotalBytes: number;
  trafficSamples: readonly TrafficSample[];
  isVpnActionInFlight: boolean;
  isSelectionSaving: boolean;
  isSessionRefreshing: boolean;
  isSessionRefreshSucceeded: boolean;
  onToggleVpn: () => void;
  onRefreshSession: () => void;
  onSelectMode: (modeKey: ModeKey) => void;
  onOpenNodes: () => void;
  onOpenProducts: () => void;
  onOpenStore: () => void;
  onOpenSettings: () => void;
  onOpenChecker: () => void;
  onOpenTrafficRecords: () => void;
  onOpenUserCenter: () => void;
};

function TopBarAction({
  label,
  icon,
  onClick,
  disabled = false,
  spin = false,
  iconClassName,
}: {
  label: string;
  icon: IconName;
  onClick: () => void;
  disabled?: boolean;
  spin?: boolean;
  iconClassName?: string;
}) {
  return (
    <button type="button" className="app-topbar-action home-topbar-action" aria-label={label} disabled={disabled} onClick={onClick}>
      <Icon name={icon} spin={spin} className={iconClassName ?? 'app-topbar-icon'} />
    </button>
  );
}

function Reading({
  label,
  icon,
  amount,
  className,
}: {
  label: string;
  icon?: IconName;
  amount: FormattedAmount;
  className: string;
}) {
  return (
    <div className={className} role="group" aria-label={label}>
      {icon && <Icon name={icon} className="home-runtime-reading__icon" />}
      <span className="home-runtime-reading__value">{amount.value}</span>
      <span className="home-runtime-reading__unit">{amount.unit}</span>
    </div>
  );
}

function ModeNodeCard({ kind }: { kind: ModeCardKind }) {
  const { t } = useI18n();
  const card = MODE_CARDS[kind];
  const text = (suffix: string) => t(`${card.prefix}${suffix}` as MessageKey);
  return (
    <article
      className={`mode-node-card mode-node-card--${card.variant} home-node-card`}
      aria-label={text('aria')}
    >
      <span className="mode-node-card__icon" aria-hidden="true">
        <Icon name={card.icon} />
      </span>
      <span className="mode-node-card__body">
        <span className="mode-node-card__title">{text('title')}</span>
        <span className="mode-node-card__line">{text('line1')}</span>
        <span className="mode-node-card__line">{text('line2')}</span>
        <span className="mode-node-card__line">{text('line3')}</span>
      </span>
    </article>
  );
}

export function HomeScreen(props: HomeScreenProps) {
  const {
    node,
    nodeLatencyEntry,
    selectedPackage,
    productCatalog,
    selectedModeKey,
    vpnState,
    vpnDetail,
    pauseStartedAtMs,
    pauseUntilMs,
    connectedDurationSeconds,
    trafficUploadTotalBytes,
    trafficDownloadTotalBytes,
    trafficSamples,
    isVpnActionInFlight,
    isSelectionSaving,
    isSessionRefreshing,
    isSessionRefreshSucceeded,
  } = props;
  const { t } = useI18n();

  const ringRef = useRef<HTMLButtonElement | null>(null);
  const stackRef = useRef<HTMLDivElement | null>(null);
  const trackRef = useRef<HTMLDivElement | null>(null);
  const runtimeRef = useRef<HTMLElement | null>(null);
  const packageSlotRef = useRef<HTMLDivElement | null>(null);

  const openNodes = useLatestCallback(() => props.onOpenNodes());
  const openProducts = useLatestCallback(() => props.onOpenProducts());

  const busy = isVpnActionInFlight || isSelectionSaving;
  const connected = vpnState === 'connected';
  const paused = isPaused(pauseStartedAtMs, pauseUntilMs);
  const statusText = t(homeStatusKey(vpnState, paused));

  usePauseRing(ringRef, paused, pauseStartedAtMs, pauseUntilMs);
  useBottomStack({ stack: stackRef, track: trackRef, runtime: runtimeRef, packageSlot: packageSlotRef });

  const notice = vpnNoticeText(vpnState, vpnDetail, props.dismissedVpnDetail, t);
  const chart = buildRateChartPaths(trafficSamples);
  const newest = trafficSamples[trafficSamples.length - 1];
  const card = nodeAreaCard(selectedPackage, selectedModeKey, node);

  let refreshIcon: IconName = 'rotate';
  if (isSessionRefreshing) refreshIcon = 'spinner';
  else if (isSessionRefreshSucceeded) refreshIcon = 'circle-check';

  return (
    <main className="app-screen app-screen--home home-screen" aria-label={t('home.page.aria')}>
      <div className="app-topbar-shell home-shell">
        <header className="app-topbar home-topbar" aria-label={t('home.page.aria')}>
          <div className="app-topbar-actions app-topbar-actions--left">
            <TopBarAction label={t('home.userCenter.aria')} icon="user" onClick={props.onOpenUserCenter} />
            <TopBarAction label={t('home.trafficRecords.aria')} icon="chart-line" onClick={props.onOpenTrafficRecords} />
          </div>
          <div className="app-topbar-actions app-topbar-actions--right">
            <TopBarAction label={t('home.checker.aria')} icon="flask" onClick={props.onOpenChecker} />
            <TopBarAction label={t('home.settings.aria')} icon="gear" onClick={props.onOpenSettings} />
            <TopBarAction
              label={t('home.refresh.aria')}
              icon={refreshIcon}
              spin={isSessionRefreshing}
              disabled={isSessionRefreshing}
              iconClassName={isSessionRefreshSucceeded && !isSessionRefreshing ? 'app-topbar-icon home-refresh-done' : 'app-topbar-icon'}
              onClick={props.onRefreshSession}
            />
          </div>
        </header>

        <div className="home-panel" role="region" aria-label={t('home.panel.aria')}>
          <div className="home-ring-area">
            <button
              type="button"
              ref={ringRef}
              className={`home-status-ring ${homeRingClass(vpnState, paused)}`}
              aria-pressed={connected}
              aria-label={t('home.status.buttonAria', { status: statusText })}
              disabled={busy}
              onClick={props.onToggleVpn}
            >
              <Icon name="plane-up" className="home-status-ring__icon" />
            </button>
            <p className="home-status-text" role="status" aria-live="polite">
              {statusText}
            </p>
          </div>

          <div
            className="home-bottom-stack"
            ref={stackRef}
            data-connected={connected ? 'true' : 'false'}
          >
            <div className="home-bottom-track" ref={trackRef}>
              <section
                ref={runtimeRef}
                className="home-runtime-card card-shell"
                aria-label={t('home.runtime.card.aria')}
                aria-live={connected ? 'polite' : undefined}
                aria-hidden={connected ? undefined : true}
                inert={!connected}
              >
                <div className="home-runtime-totals">
                  <Reading
                    className="home-runtime-reading"
                    label={t('home.runtime.uploadTotal.aria')}
                    icon="upload"
                    amount={formatBytes(trafficUploadTotalBytes)}
                  />
                  <Reading
                    className="home-runtime-reading"
                    label={t('home.runtime.downloadTotal.aria')}
                    icon="download"
                    amount={formatBytes(trafficDownloadTotalBytes)}
                  />
                </div>
                <div className="home-runtime-live">
                  <div className="home-runtime-chart" role="group" aria-label={t('home.runtime.chart.aria')}>
                    <svg
                      className="home-runtime-chart__svg"
                      viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`}
                      preserveAspectRatio="none"
                      role="img"
                      aria-label={t('home.runtime.chartImage.aria')}
                    >
                      <line className="home-runtime-chart__grid" x1="0" y1="42" x2="320" y2="42" />
                      {chart.download !== null && (
                        <path className="home-runtime-chart__line home-runtime-chart__line--download" d={chart.download} />
                      )}
                      {chart.upload !== null && (
                        <path className="home-runtime-chart__line home-runtime-chart__line--upload" d={chart.upload} />
                      )}
                    </svg>
                  </div>
                  <div className="home-runtime-meta">
                    <div
                      className="home-runtime-duration"
                      role="group"
                      aria-label={t('home.runtime.connectedDuration.aria')}
                    >
                      <Icon name="clock" className="home-runtime-meta__icon" />
                      <span className="home-runtime-duration__value">{formatConnectedDuration(connectedDurationSeconds)}</span>
                    </div>
                    <div className="home-runtime-rates" role="group" aria-label={t('home.runtime.liveRate.aria')}>
                      <Reading
                        className="home-runtime-rate"
                        label={t('home.runtime.uploadRate.aria')}
                        icon="arrow-up"
                        amount={formatBitRate(newest?.uploadRateBytes ?? 0)}
                      />
                      <Reading
                        className="home-runtime-rate"
                        label={t('home.runtime.downloadRate.aria')}
                        icon="arrow-down"
                        amount={formatBitRate(newest?.downloadRateBytes ?? 0)}
                      />
                    </div>
                  </div>
                </div>
              </section>

              <div className="home-mode-card card-shell" role="group" aria-label={t('home.mode.section.aria')}>
                {HOME_MODES.map((mode) => {
                  const active = mode.key === selectedModeKey;
                  return (
                    <button
                      key={mode.key}
                      type="button"
                      className={active ? 'home-mode-item home-mode-item--active' : 'home-mode-item'}
                      aria-pressed={active}
                      aria-label={t('home.mode.switchAria', { mode: t(mode.label) })}
                      disabled={busy}
                      onClick={() => props.onSelectMode(mode.key)}
                    >
                      <Icon name={mode.icon} className="home-mode-item__icon" />
                      <span className="home-mode-item__label">{t(mode.label)}</span>
                    </button>
                  );
                })}
              </div>

              <div className="home-node-area">
                {card !== null || node === null ? (
                  <ModeNodeCard kind={card ?? 'no-node'} />
                ) : (
                  <NodeRow
                    node={node}
                    latencyEntry={nodeLatencyEntry ?? undefined}
                    ariaLabel={t('home.node.selectorAria')}
                    className="home-node-card"
                    showRateLimit
                    onClick={openNodes}
                  />
                )}
              </div>

              <div
                className="home-package-slot"
                ref={packageSlotRef}
                aria-hidden={connected ? true : undefined}
                inert={connected}
              >
                {selectedPackage ? (
                  <ProductCard
                    pkg={selectedPackage}
                    productCatalog={productCatalog}
                    className="home-product-card"
                    ariaLabel={t('home.product.selectorAria')}
                    onClick={openProducts}
                  />
                ) : (
                  <section className="home-product-guide-card card-shell" aria-label={t('home.productGuide.aria')}>
                    <h2 className="home-product-guide-card__heading">{t('home.productGuide.heading')}</h2>
                    <p className="home-product-guide-card__title">{t('home.productGuide.title')}</p>
                    <button
                      type="button"
                      className="home-product-guide-card__button"
                      aria-label={t('home.productGuide.buttonAria')}
                      onClick={props.onOpenStore}
                    >
                      {t('home.productGuide.button')}
                    </button>
                  </section>
                )}
              </div>
            </div>
          </div>
        </div>
      </div>
      {notice !== null && (
        <ErrorNotice
          title={t('common.error.noticeTitle')}
          description={notice}
          onDismiss={() => props.onDismissVpnDetail(vpnDetail)}
        />
      )}
    </main>
  );
}
