import { defineStore } from 'pinia'
import { toRaw } from 'vue'
import { App, errorMessage } from '../backend.js'

export const NETWORK_MONITOR_INTERVAL_MS = 600_000

// Timer of each store's network monitor; kept outside the state so it is never serialised.
const monitors = new WeakMap()

export const useUserStore = defineStore('user', {
  state: () => ({
    loggedIn: false,
    profile: null,
    profiles: [],
    isOffline: false,
    hasNetworkBeenChecked: false,
  }),
  actions: {
    async load() {
      this.loggedIn = Boolean(await App.IsUserLoggedIn())
      if (this.loggedIn) {
        this.profile = await App.GetUserProfile()
        this.profiles = (await App.GetUserProfiles()) ?? []
      } else {
        this.profile = null
        this.profiles = []
      }
    },
    async logout() {
      this.$reset()
      await App.LogoutUser()
    },
    async setUserProfile(uuid) {
      await App.SetUserProfile(uuid)
      await this.load()
    },
    async checkSessionInfo() {
      const valid = Boolean(await App.HasValidSession())
      if (!valid && this.loggedIn) await this.logout()
      return valid
    },
    async checkNetworkMode(force, cause) {
      this.hasNetworkBeenChecked = true
      const wasOffline = this.isOffline
      this.isOffline = Boolean(await App.CheckNetworkMode(force, cause))
      const route = this.router.currentRoute.value
      // A change of mode changes what the start-up decision picks, so run it again.
      if (this.isOffline !== wasOffline && route.name && route.name !== 'init') {
        await this.router.push({ name: 'init' })
      }
    },
    startNetworkMonitoring() {
      this.stopNetworkMonitoring()
      const timer = setInterval(() => {
        this.checkNetworkMode(false, 'network_monitoring').catch((err) =>
          console.error(`network monitoring check failed: ${errorMessage(err)}`),
        )
      }, NETWORK_MONITOR_INTERVAL_MS)
      monitors.set(toRaw(this), timer)
    },
    stopNetworkMonitoring() {
      const key = toRaw(this)
      if (monitors.has(key)) {
        clearInterval(monitors.get(key))
        monitors.delete(key)
      }
    },
  },
  events: {
    setNetworkMode(mode) {
      this.isOffline = mode === 'offline'
    },
  },
})
