import { defineStore } from 'pinia'
import { App, errorMessage } from '../backend.js'
import { useNotificationStore } from './notification.js'
import { useUserStore } from './user.js'

function logFailure(what) {
  return (err) => console.error(`${what} failed: ${errorMessage(err)}`)
}

export const useUpdateStore = defineStore('update', {
  state: () => ({
    updateInfo: null,
    updateStatus: {},
    updateRunning: false,
    isCancellingUpdate: false,
    canCancel: false,
    cancellationStatus: {},
    currentChannel: '',
    allowedChannels: [],
    gameVersion: '',
    lastKnownGoodVersion: null,
    feedArticles: [],
    // The build whose validation failed last, which the validation-error view offers to repair.
    validatedBuild: null,
    // What a pause (this run) or an earlier run kept of the pending update's downloads:
    // { received, total } in bytes, or null.
    paused: null,
    kept: null,
    isPausing: false,
  }),
  actions: {
    async fetchChannels() {
      this.currentChannel = (await App.GetChannel()) ?? ''
      this.allowedChannels = (await App.GetUserChannels()) ?? []
    },
    async checkForFreestandingLauncherUpdate() {
      const pending = Boolean(await App.CheckForFreestandingLauncherUpdate())
      this.updateInfo = pending ? await App.PendingUpdates() : null
      return pending
    },
    async checkForUpdates(force = false) {
      const count = await App.CheckForUpdates(force)
      this.updateInfo = count > 0 ? await App.PendingUpdates() : null
      this.kept = this.updateInfo ? ((await App.GetKeptDownload()) ?? null) : null
    },
    async fetchGameVersion() {
      this.gameVersion = (await App.GetGameVersion()) ?? ''
    },
    async fetchNewsFeed() {
      this.feedArticles = (await App.GetNewsFeed()) ?? []
    },
    async fetchLastKnownGoodVersion() {
      this.lastKnownGoodVersion = (await App.GetLastKnownGoodVersion()) ?? null
    },
    startOperation() {
      this.updateStatus = { message: { id: 'preparing' }, progress: 0 }
      this.updateRunning = true
    },
    async applyUpdates() {
      this.startOperation()
      this.gameVersion = ''
      this.paused = null
      try {
        await App.ApplyUpdates()
        if (!this.isPausing) await this.checkForUpdates(false)
      } finally {
        this.updateRunning = false
        this.fetchGameVersion().catch(logFailure('fetching the game version'))
        this.fetchLastKnownGoodVersion().catch(logFailure('fetching the last known good version'))
      }
    },
    async pauseUpdates() {
      this.isPausing = true
      try {
        this.paused = (await App.PauseUpdates()) ?? { received: 0, total: 0 }
        this.kept = null
      } finally {
        this.updateRunning = false
        this.isPausing = false
      }
    },
    async cancelUpdates() {
      this.isCancellingUpdate = true
      this.paused = null
      this.kept = null
      try {
        await App.CancelUpdates()
        await this.checkForUpdates(false)
      } finally {
        this.updateRunning = false
        this.isCancellingUpdate = false
      }
    },
    resetUpdateState() {
      this.updateRunning = false
      this.updateStatus = {}
      this.updateInfo = null
      this.isCancellingUpdate = false
    },
    async uninstall(build) {
      const notifications = useNotificationStore()
      this.startOperation()
      try {
        await App.UninstallGame(build)
        if (!useUserStore().isOffline) await this.checkForUpdates(false)
        await this.fetchInstallInfo()
        notifications.showSuccess(this.$t('uninstall.game_uninstalled_successfully'))
      } catch (err) {
        logFailure('uninstalling the game')(err)
        notifications.showError(this.$t('uninstall.failed_to_uninstall_game'))
      } finally {
        this.updateRunning = false
      }
    },
    async validateGameFiles(build) {
      this.startOperation()
      this.validatedBuild = build
      try {
        if (await App.ValidateGameFiles(build)) {
          useNotificationStore().showSuccess(this.$t('uninstall.game_files_validation_success'))
        }
      } catch (err) {
        await this.router.push({ name: 'validation-error', query: { error: errorMessage(err) } })
      } finally {
        this.updateRunning = false
      }
    },
    async repairGameFiles(build) {
      this.startOperation()
      try {
        if (await App.RepairGameFiles(build)) {
          this.validatedBuild = null
          useNotificationStore().showSuccess(this.$t('uninstall.game_files_repaired'))
        }
      } catch (err) {
        await this.router.push({ name: 'error', query: { error: errorMessage(err) } })
      } finally {
        this.updateRunning = false
        this.fetchGameVersion().catch(logFailure('fetching the game version'))
        this.fetchLastKnownGoodVersion().catch(logFailure('fetching the last known good version'))
      }
    },
    async deleteUserData() {
      const notifications = useNotificationStore()
      notifications.showInfo(this.$t('uninstall.deleting_user_data'))
      try {
        await App.DeleteUserData()
        notifications.showSuccess(this.$t('uninstall.deleted_user_data'))
      } catch (err) {
        logFailure('deleting user data')(err)
        notifications.showError(this.$t('uninstall.failed_to_delete_user_data'))
      }
    },
    async fetchInstallInfo() {
      await this.fetchChannels()
      await this.fetchGameVersion()
      await this.fetchLastKnownGoodVersion()
    },
    async setChannel(channel) {
      await App.SetChannel(channel)
      await this.fetchInstallInfo()
      await this.checkForUpdates(false)
    },
  },
  events: {
    'update:status'(status) {
      this.updateStatus = status ?? {}
      const cancelInfo = status?.cancel_info
      this.canCancel = cancelInfo != null
      this.cancellationStatus = cancelInfo?.message ?? {}
    },
    'hint:updates_available'() {
      this.checkForUpdates(false).catch(logFailure('checking for updates'))
      useNotificationStore().showInfo(this.$t('settings.new_updates_available'))
    },
    'hint:news_available'() {
      return this.fetchNewsFeed()
    },
  },
})
