import { useEffect, useMemo, useRef, useState } from 'react';
import { AppTopBar } from '../../components/AppTopBar';
import { PageState } from '../../components/PageState';
import { useI18n } from '../../i18n/I18nProvider';
import { Icon } from '../../icons/Icon';
import { DailyTrafficChart } from './DailyTrafficChart';
import { dailyPoints, formatRate, formatSize, isPackageDataFresh, recentRows } from './trafficRecords';
import './TrafficRecordsScreen.css';

export type TrafficRecordsScreenProps = {
  selectedPackage: unknown;
  serverTimezone: string | null | undefined;
  responseAt: number | null | undefined;
  isRefreshing: boolean;
  onRefresh: () => unknown;
  onBack: () => void;
};

// The selected package's daily totals and recent usage, as the account service sent them.
export function TrafficRecordsScreen({
  selectedPackage,
  serverTimezone,
  responseAt,
  isRefreshing,
  onRefresh,
  onBack,
}: TrafficRecordsScreenProps) {
  const { t } = useI18n();
  // Decided once when the view opens: stale data waits for one refresh.
  const [isLoading, setLoading] = useState(() => !isPackageDataFresh(responseAt, Date.now()));
  const openedStaleRef = useRef(isLoading);
  const wasRefreshingRef = useRef(isRefreshing);

  useEffect(() => {
    if (openedStaleRef.current) onRefresh();
    // Only on opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (wasRefreshingRef.current && !isRefreshing) setLoading(false);
    wasRefreshingRef.current = isRefreshing;
  }, [isRefreshing]);

  const daily = useMemo(() => dailyPoints(selectedPackage, serverTimezone), [selectedPackage, serverTimezone]);
  const recent = useMemo(() => recentRows(selectedPackage, serverTimezone), [selectedPackage, serverTimezone]);
  const hasPackage = selectedPackage !== null && selectedPackage !== undefined;

  let content;
  if (!hasPackage) {
    content = (
      <PageState
        className="page-state traffic-records-state"
        icon={<Icon name="box-open" className="page-state-icon" />}
        title={t('trafficRecords.noProduct.title')}
        hint={t('trafficRecords.noProduct.hint')}
      />
    );
  } else if (isLoading) {
    content = (
      <PageState
        className="page-state traffic-records-state"
        icon={<span className="loading-spinner loading-spinner--thick page-state-spinner" aria-hidden="true" />}
        title={t('trafficRecords.loading.title')}
        hint={t('trafficRecords.loading.hint')}
      />
    );
  } else {
    content = (
      <>
        <section className="card-shell traffic-records-card" aria-labelledby="traffic-records-daily-title">
          <h2 className="traffic-records-card-title" id="traffic-records-daily-title">
            <Icon name="chart-line" className="traffic-records-card-icon" />
            {t('trafficRecords.daily.title')}
          </h2>
          {daily.length > 0 ? (
            <DailyTrafficChart points={daily} />
          ) : (
            <PageState
              className="page-state traffic-records-empty"
              title={t('trafficRecords.daily.empty.title')}
              hint={t('trafficRecords.daily.empty.hint')}
            />
          )}
        </section>
        <section className="card-shell traffic-records-card" aria-labelledby="traffic-records-recent-title">
          <h2 className="traffic-records-card-title" id="traffic-records-recent-title">
            <Icon name="clock-rotate-left" className="traffic-records-card-icon" />
            {t('trafficRecords.recent.title')}
          </h2>
          {recent.length > 0 ? (
            <>
              <table className="traffic-records-table">
                <thead>
                  <tr>
                    <th scope="col">{t('trafficRecords.table.time')}</th>
                    <th scope="col">{t('trafficRecords.table.node')}</th>
                    <th scope="col">{t('trafficRecords.table.download')}</th>
                    <th scope="col" className="traffic-records-table-upload">
                      {t('trafficRecords.table.upload')}
                    </th>
                    <th scope="col">{t('trafficRecords.table.rate')}</th>
                  </tr>
                </thead>
                <tbody>
                  {recent.map((row, i) => (
                    <tr key={i}>
                      <td className="traffic-records-table-time">{row.label || t('common.valuePlaceholder')}</td>
                      <td>
                        <div className="traffic-records-table-node">
                          {row.nodeName || t('trafficRecords.table.unknownNode')}
                        </div>
                      </td>
                      <td>{formatSize(row.downloadBytes)}</td>
                      <td className="traffic-records-table-upload">{formatSize(row.uploadBytes)}</td>
                      <td>{formatRate(row.countRate)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              <p className="traffic-records-note">
                <Icon name="circle-info" className="traffic-records-note-icon" />
                <span>{t('trafficRecords.recent.note')}</span>
              </p>
            </>
          ) : (
            <PageState
              className="page-state traffic-records-empty"
              title={t('trafficRecords.recent.empty.title')}
              hint={t('trafficRecords.recent.empty.hint')}
            />
          )}
        </section>
      </>
    );
  }

  return (
    <main className="app-screen traffic-records-screen" aria-label={t('trafficRecords.page.aria')}>
      <div className="app-topbar-shell">
        <AppTopBar
          title={t('trafficRecords.title')}
          backLabel={t('trafficRecords.back.aria')}
          onBack={onBack}
          right={
            <button
              type="button"
              className="app-topbar-action traffic-records-refresh"
              aria-label={isRefreshing ? t('trafficRecords.refresh.loadingAria') : t('trafficRecords.refresh.aria')}
              disabled={isRefreshing}
              onClick={() => onRefresh()}
            >
              {isRefreshing ? (
                <span className="loading-spinner" aria-hidden="true" />
              ) : (
                <Icon name="rotate" />
              )}
            </button>
          }
        />
        <section className="traffic-records-scroll" aria-label={t('trafficRecords.content.aria')}>
          {content}
        </section>
      </div>
    </main>
  );
}
